#include "platform/registry.h"

namespace platform {

struct TRegistry::Backend {
  std::unique_ptr<RegistryStore> store;
  bool writable = false;
};

TRegistry::TRegistry(std::uint32_t access)
    : access_(access), backend_(std::make_unique<Backend>()) {}

TRegistry::~TRegistry() = default;

RegistryStore& TRegistry::Store(bool writable) {
  auto& store = backend_->store;
  if (!store || (writable && !backend_->writable)) {
    store.reset();
    store = std::make_unique<RegistryStore>(writable ? RegistryStore::Mode::ReadWrite
                                                     : RegistryStore::Mode::ReadOnly);
    backend_->writable = writable;
  }
  return *store;
}

std::string TRegistry::FullPath(const std::string& key) const {
  if (root_key_ != kHkeyLocalMachine) throw RegistryError("Invalid key name.");
  return NormaliseKeyPath(RegistryStore::RootName() + "\\" + key);
}

bool TRegistry::OpenKey(const std::string& key, bool can_create) {
  CloseKey();
  last_error_.clear();
  bool wants_write = (access_ & kKeyWrite & ~kKeyRead) != 0;
  try {
    std::string path = FullPath(key);
    RegistryStore& store = Store(wants_write || can_create);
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
    return Store(false).KeyExists(FullPath(key));
  } catch (const std::exception&) {
    return false;
  }
}

bool TRegistry::ValueExists(const std::string& name) {
  return Store(backend_->writable).GetValue(OpenPath(), name).has_value();
}

std::vector<std::string> TRegistry::GetValueNames() {
  std::vector<std::string> names;
  for (const auto& v : Store(backend_->writable).Values(OpenPath())) names.push_back(v.name);
  return names;
}

bool TRegistry::DeleteValue(const std::string& name) {
  return Store(true).DeleteValue(OpenPath(), name);
}

std::string TRegistry::ReadString(const std::string& name) {
  auto value = Store(backend_->writable).GetValue(OpenPath(), name);
  if (!value) return {};
  if (value->type != ValueType::String) throw RegistryError("Invalid data type for '" + name + "'");
  return value->text;
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  auto value = Store(backend_->writable).GetValue(OpenPath(), name);
  if (!value) throw RegistryError("Failed to get data for '" + name + "'");
  if (value->type != ValueType::DWord) throw RegistryError("Invalid data type for '" + name + "'");
  return static_cast<std::int32_t>(value->dword);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  RegistryValue v;
  v.name = name;
  v.type = ValueType::String;
  v.text = value;
  Store(true).SetValue(OpenPath(), v);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  RegistryValue v;
  v.name = name;
  v.type = ValueType::DWord;
  v.dword = static_cast<std::uint32_t>(value);
  Store(true).SetValue(OpenPath(), v);
}

}  // namespace platform
