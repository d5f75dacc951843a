#pragma once

#include <optional>
#include <string>

namespace reg_tool {

// A command line reg cannot take, with the text the Windows tool prints.
struct Usage {
  std::string message;
};

// Asked for help: "reg /?", "reg add /?", "reg query KEY /?" ...
struct HelpAsked {
  std::string operation;
};

struct Args {
  std::string operation;
  std::string key;
  std::optional<std::string> value_name;  // "" for /ve
  bool all_values = false;                // /va
  bool force = false;
  bool subkeys = false;
  std::string type = "REG_SZ";
  std::optional<std::string> data;
};

// The operation, its key and switches; throws HelpAsked or Usage.
Args Parse(int argc, char** argv);

}  // namespace reg_tool
