#pragma once

#include <string>

namespace kivra_tools {

// The switches that ask reg and sc for their help, as the Windows tools take them.
inline bool IsHelpSwitch(const std::string& arg) {
  return arg == "/?" || arg == "-?" || arg == "-h" || arg == "--help";
}

}  // namespace kivra_tools
