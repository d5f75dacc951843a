#include "common/AppIdentity.h"

#include <algorithm>

#include "platform/registry.h"

namespace common {

std::string AppName;
std::string AppDescription;
std::string AppVersion;
std::string AppTitle;
std::string ServiceName;
std::string ServiceDisplayName;
std::string ProgramName;
std::string ConfigKeyName;
std::uint32_t RootKey = platform::kHkeyLocalMachine;
bool HasService = true;
std::vector<std::string> PlateFieldNames;

void InitAppIdentity(const std::string& app_name, const std::string& app_description,
                     const std::string& app_version, const std::string& app_title, AppKind kind) {
  AppName = app_name;
  AppDescription = app_description;
  AppVersion = app_version;
  AppTitle = app_title;
  ServiceName = "Kivra_" + AppName + "_Service";
  ServiceDisplayName = "Tamrix-Kivra - " + AppDescription;
  ProgramName = "Kivra_" + AppName + (kind == AppKind::Settings ? "_Settings" : "");
  ConfigKeyName = "Kivra_" + AppName + "_CONF";
  RootKey = platform::kHkeyLocalMachine;
  HasService = true;
}

void FillPlateFieldNames() {
  PlateFieldNames = {"Matricula",  "Matr\u00edcula",  "Matricules", "Matr\u00edcules",
                     "Matriculas", "Matr\u00edculas", "Plate",      "Plates"};
}

bool IsPlateField(const std::string& field_id) {
  return std::find(PlateFieldNames.begin(), PlateFieldNames.end(), field_id) !=
         PlateFieldNames.end();
}

}  // namespace common
