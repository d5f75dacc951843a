#pragma once

// What a settings test reads back from the real registry store.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/system_dir.h"

namespace settings_test {

inline void InitSettingsIdentity() {
  InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                  AppKind::Settings);
}

inline bool HasValue(const std::string& name) {
  try {
    std::unique_ptr<TAPIRegistry> reg = TAPIRegistry::Create(ConfigKeyName, false);
    return reg->ValueExists(name);
  } catch (const std::exception&) {
    return false;
  }
}

inline std::string Str(const std::string& name) {
  return TAPIRegistry::GetString(ConfigKeyName, name);
}

inline int Int(const std::string& name) { return TAPIRegistry::GetInteger(ConfigKeyName, name); }

// SQLite's file change counter of the registry store: it goes up with every
// committed write, so a test can tell that nothing was written.
inline std::uint32_t StoreWriteCounter() {
  std::ifstream in(platform::SystemDir() / "registry.db", std::ios::binary);
  unsigned char bytes[4] = {};
  in.seekg(24);
  in.read(reinterpret_cast<char*>(bytes), 4);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace settings_test
