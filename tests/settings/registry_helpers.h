#pragma once

// What a settings test reads back from the real registry store.

#include <memory>
#include <string>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"

namespace settings_test {

inline void InitSettingsIdentity() {
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                          common::AppKind::Settings);
}

inline bool HasValue(const std::string& name) {
  try {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, false);
    return reg->ValueExists(name);
  } catch (const std::exception&) {
    return false;
  }
}

inline std::string Str(const std::string& name) {
  return common::TAPIRegistry::GetString(common::ConfigKeyName, name);
}

inline int Int(const std::string& name) {
  return common::TAPIRegistry::GetInteger(common::ConfigKeyName, name);
}

}  // namespace settings_test
