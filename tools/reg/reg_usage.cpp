/*
 * Holds the help texts as constants and picks one by operation name. The text on naming a key is
 * written once and joined into the help for QUERY, ADD and DELETE while the program's static
 * objects are being set up, so the order of the definitions matters. Callers get references to
 * these constants, which live until the program ends, and nothing is built per call.
 */
#include "reg_usage.h"

namespace reg_tool {

namespace {

// Must stay above kQuery, kAdd and kDelete: objects in one source file are initialised from top to
// bottom, and those three copy this text when they are built.
const std::string kKeyName =
    "  KeyName  ROOTKEY\\SubKey\n"
    "           ROOTKEY  [ HKLM | HKEY_LOCAL_MACHINE ]\n"
    "           SubKey   The full name of a registry key under the selected ROOTKEY.\n\n";

const std::string kTool =
    "\n"
    "REG Operation [Parameter List]\n\n"
    "  Operation  [ QUERY   | ADD    | DELETE ]\n\n"
    "Return Code:\n\n"
    "  0 - Successful\n"
    "  1 - Failed\n\n"
    "For help on a specific operation type:\n\n"
    "  REG Operation /?\n\n"
    "Examples:\n\n"
    "  REG QUERY /?\n"
    "  REG ADD /?\n"
    "  REG DELETE /?\n";

// Adjacent literals are merged by the compiler before the + is applied, so this is one literal,
// then kKeyName, then another literal. At least one side of each + has to be a std::string.
const std::string kQuery =
    "\n"
    "REG QUERY KeyName [/v ValueName | /ve] [/s]\n\n" +
    kKeyName +
    "  /v       Queries for a specific registry key value.\n"
    "           If omitted, all values for the key are queried.\n\n"
    "  /ve      Queries for the default value or empty value name (Default).\n\n"
    "  /s       Queries all subkeys and values recursively (like dir /s).\n\n"
    "Examples:\n\n"
    "  REG QUERY HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF\n"
    "    Displays all values of the configuration key\n\n"
    "  REG QUERY HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF /v kivra-api-url\n"
    "    Displays the value kivra-api-url of the configuration key\n";

// The types and number forms listed here mirror what Add in reg_main.cpp accepts; change both
// together.
const std::string kAdd =
    "\n"
    "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/d Data] [/f]\n\n" +
    kKeyName +
    "  /v       The value name, under the selected Key, to add.\n\n"
    "  /ve      adds an empty value name (Default) for the key.\n\n"
    "  /t       RegKey data types\n"
    "           [ REG_SZ    | REG_DWORD ]\n"
    "           If omitted, REG_SZ is assumed.\n\n"
    "  /d       The data to assign to the registry ValueName being added.\n"
    "           REG_DWORD data is decimal, or hexadecimal with 0x.\n\n"
    "  /f       Force overwriting the existing registry entry without prompt.\n"
    "           Without /f an existing value is only overwritten when the\n"
    "           prompt is answered Yes at a terminal.\n\n"
    "Examples:\n\n"
    "  REG ADD HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF /v wiegand_format "
    "/t REG_DWORD /d 1 /f\n"
    "    Adds or replaces the value wiegand_format, a number\n";

// The case "when omitted" is the last branch of Delete, which removes the key itself.
const std::string kDelete =
    "\n"
    "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n\n" +
    kKeyName +
    "  ValueName  The value name, under the selected Key, to delete.\n"
    "             When omitted, all subkeys and values under the Key are deleted.\n\n"
    "  /ve        delete the value of empty value name (Default).\n\n"
    "  /va        delete all values under this key.\n\n"
    "  /f         Forces the deletion without prompt.\n"
    "             Without /f nothing is deleted unless the prompt is answered\n"
    "             Yes at a terminal.\n\n"
    "Examples:\n\n"
    "  REG DELETE HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF /v IdHeader_2 /f\n"
    "    Deletes the value IdHeader_2 of the configuration key\n";

}  // namespace

// The comparison is exact, so the name must already be in upper case, as Parse delivers it: "add"
// would get the general text.
const std::string& UsageText(const std::string& operation) {
  if (operation == "QUERY") return kQuery;
  if (operation == "ADD") return kAdd;
  if (operation == "DELETE") return kDelete;
  return kTool;
}

}  // namespace reg_tool
