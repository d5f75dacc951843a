/*
 * Turns the command line into an Args or throws. A help switch anywhere after the program name
 * wins over every other check, so help works without a key. The operation's name is not checked
 * here, only upper-cased; a missing key, an unknown switch or a switch without its value throws
 * Usage.
 */
#include "reg_args.h"

#include "platform/text.h"
#include "tools/help_switch.h"

namespace reg_tool {

using kivra_tools::IsHelpSwitch;

Args Parse(int argc, char** argv) {
  Args a;
  if (argc >= 2) a.operation = platform::AsciiUpper(argv[1]);
  if (argc >= 2 && IsHelpSwitch(argv[1])) throw HelpAsked{""};
  for (int i = 2; i < argc; ++i) {
    if (IsHelpSwitch(argv[i])) throw HelpAsked{a.operation};
  }
  if (argc < 3) throw Usage{"Invalid syntax."};
  a.key = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string opt = platform::AsciiUpper(argv[i]);
    // Advances i past the value, so the loop does not take it for a switch.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage{"Invalid syntax."};
      return argv[++i];
    };
    if (opt == "/V") {
      a.value_name = next();
    } else if (opt == "/VE") {
      a.value_name = "";
    } else if (opt == "/VA") {
      a.all_values = true;
    } else if (opt == "/F") {
      a.force = true;
    } else if (opt == "/S") {
      a.subkeys = true;
    } else if (opt == "/T") {
      a.type = platform::AsciiUpper(next());
    } else if (opt == "/D") {
      a.data = next();
    } else {
      throw Usage{"Invalid syntax."};
    }
  }
  return a;
}

}  // namespace reg_tool
