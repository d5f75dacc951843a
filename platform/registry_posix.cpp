#include "platform/registry.h"
#include "platform/registry_store_posix.h"

namespace platform {
namespace {

// The store's path of `key` below `root`; only HKEY_LOCAL_MACHINE is kept.
std::string FullPath(std::uint32_t root, const std::string& key) {
  if (root != kHkeyLocalMachine) throw RegistryError("Invalid key name.");
  return NormaliseKeyPath(RegistryStore::RootName() + "\\" + key);
}

}  // namespace

struct TRegistry::Backend {
  std::unique_ptr<RegistryStore> store;
  bool writable = false;

  // Opened on first use, and again for writing when a write first needs it.
  RegistryStore& Store(bool for_writing) {
    if (!store || (for_writing && !writable)) {
      store.reset();
      store = std::make_unique<RegistryStore>(for_writing ? RegistryStore::Mode::ReadWrite
                                                          : RegistryStore::Mode::ReadOnly);
      writable = for_writing;
    }
    return *store;
  }
};

TRegistry::TRegistry(std::uint32_t access)
    : access_(access), backend_(std::make_unique<Backend>()) {}

TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const std::string& key, bool can_create) {
  CloseKey();
  last_error_.clear();
  bool wants_write = (access_ & kKeyWrite & ~kKeyRead) != 0;
  try {
    std::string path = FullPath(root_key_, key);
    RegistryStore& store = backend_->Store(wants_write || can_create);
    if (!store.KeyExists(path)) {
      if (!can_create) {
        last_error_ = "The system was unable to find the specified registry key or value.";
        return false;
      }
      store.CreateKey(path);
    }
    full_path_ = path;
    current_path_ = path.size() > RegistryStore::RootName().size()
                        ? path.substr(RegistryStore::RootName().size() + 1)
                        : std::string();
    open_ = true;
    return true;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    return false;
  }
}

void TRegistry::CloseKey() {
  open_ = false;
  current_path_.clear();
  full_path_.clear();
}

bool TRegistry::KeyExists(const std::string& key) {
  try {
    return backend_->Store(false).KeyExists(FullPath(root_key_, key));
  } catch (const std::exception&) {
    return false;
  }
}

bool TRegistry::ValueExists(const std::string& name) {
  return backend_->Store(backend_->writable).GetValue(OpenPath(), name).has_value();
}

std::vector<std::string> TRegistry::GetValueNames() {
  std::vector<std::string> names;
  for (const auto& v : backend_->Store(backend_->writable).Values(OpenPath()))
    names.push_back(v.name);
  return names;
}

bool TRegistry::DeleteValue(const std::string& name) {
  return backend_->Store(true).DeleteValue(OpenPath(), name);
}

std::string TRegistry::ReadString(const std::string& name) {
  auto value = backend_->Store(backend_->writable).GetValue(OpenPath(), name);
  if (!value) return {};
  if (value->type != ValueType::String) throw RegistryError("Invalid data type for '" + name + "'");
  return value->text;
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  auto value = backend_->Store(backend_->writable).GetValue(OpenPath(), name);
  if (!value) throw RegistryError("Failed to get data for '" + name + "'");
  if (value->type != ValueType::DWord) throw RegistryError("Invalid data type for '" + name + "'");
  return static_cast<std::int32_t>(value->dword);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  RegistryValue v;
  v.name = name;
  v.type = ValueType::String;
  v.text = value;
  backend_->Store(true).SetValue(OpenPath(), v);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  RegistryValue v;
  v.name = name;
  v.type = ValueType::DWord;
  v.dword = static_cast<std::uint32_t>(value);
  backend_->Store(true).SetValue(OpenPath(), v);
}

}  // namespace platform
