#include "common/APIRegistry.h"

#include <stdexcept>

#include "common/AppIdentity.h"

namespace common {

TAPIRegistry::TAPIRegistry() : platform::TRegistry(platform::kKeyAllAccess) {}

std::string TAPIRegistry::KeyPath(const std::string& carpeta) {
  return "\\SYSTEM\\CurrentControlSet\\Services\\" + carpeta;
}

std::unique_ptr<TAPIRegistry> TAPIRegistry::Create(const std::string& carpeta, bool can_create) {
  try {
    auto reg = std::make_unique<TAPIRegistry>();
    reg->SetRootKey(common::RootKey);
    if (!reg->OpenKey(KeyPath(carpeta), can_create)) {
      throw std::runtime_error("Error opening " + KeyPath(carpeta));
    }
    return reg;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

std::string TAPIRegistry::GetString(const std::string& carpeta, const std::string& name) {
  return Create(carpeta, true)->ReadString(name);
}

void TAPIRegistry::SetString(const std::string& carpeta, const std::string& name,
                             const std::string& value) {
  Create(carpeta, true)->WriteString(name, value);
}

int TAPIRegistry::GetInteger(const std::string& carpeta, const std::string& name) {
  auto reg = Create(carpeta, true);
  try {
    return reg->ReadInteger(name);
  } catch (const platform::RegistryError&) {
    throw std::runtime_error("\"" + name + "\" integer don't exists.");
  }
}

void TAPIRegistry::SetInteger(const std::string& carpeta, const std::string& name, int value) {
  Create(carpeta, true)->WriteInteger(name, value);
}

bool TAPIRegistry::GetBool(const std::string& carpeta, const std::string& name) {
  auto reg = Create(carpeta, true);
  try {
    return reg->ReadBool(name);
  } catch (const platform::RegistryError&) {
    return false;
  }
}

void TAPIRegistry::SetBool(const std::string& carpeta, const std::string& name, bool value) {
  Create(carpeta, true)->WriteBool(name, value);
}

void TAPIRegistry::DelValue(const std::string& carpeta, const std::string& name) {
  Create(carpeta, true)->DeleteValue(name);
}

}  // namespace common
