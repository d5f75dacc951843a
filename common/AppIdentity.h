#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common {

// Process-wide identity of the running program; every installation name derives from it.
enum class AppKind { Service, Settings };

void InitAppIdentity(const std::string& app_name, const std::string& app_description,
                     const std::string& app_version, const std::string& app_title = {},
                     AppKind kind = AppKind::Service);

extern std::string AppName;
extern std::string AppDescription;
extern std::string AppVersion;
extern std::string AppTitle;
extern std::string ServiceName;         // "Kivra_" + AppName + "_Service"
extern std::string ServiceDisplayName;  // "Tamrix-Kivra - " + AppDescription
extern std::string ProgramName;  // "Kivra_" + AppName, "_Settings" appended in the settings program
extern std::string ConfigKeyName;  // "Kivra_" + AppName + "_CONF"
extern std::uint32_t RootKey;      // kHkeyLocalMachine
extern bool HasService;

// Custom-field ids that hold a user's plates, compared exactly and case-sensitively.
extern std::vector<std::string> PlateFieldNames;
void FillPlateFieldNames();
bool IsPlateField(const std::string& field_id);

}  // namespace common
