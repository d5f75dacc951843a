#include "platform/registry.h"

namespace platform {

void TRegistry::SetRootKey(std::uint32_t root) {
  CloseKey();
  root_key_ = root;
}

const std::string& TRegistry::OpenPath() const {
  if (!open_) throw RegistryError("No registry key is open");
  return full_path_;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  std::uint32_t saved = access_;
  access_ = kKeyRead;
  bool ok = OpenKey(key, false);
  access_ = saved;
  return ok;
}

bool TRegistry::ReadBool(const std::string& name) { return ReadInteger(name) != 0; }

void TRegistry::WriteBool(const std::string& name, bool value) {
  WriteInteger(name, value ? 1 : 0);
}

}  // namespace platform
