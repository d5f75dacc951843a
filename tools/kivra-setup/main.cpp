// kivra-setup: the administrator's configuration steps that need the system's
// own encoding or database, for sites and scripts working without the desktop
// program. Passwords are read from standard input, never from the command
// line, so they do not show in a process listing.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/system_dir.h"
#include "platform/text.h"
#include "platform/version.h"

namespace {

bool IsHelp(const std::string& word) { return word == "--help" || word == "-h" || word == "/?"; }

void PrintUsage(std::ostream& out) {
  out << "usage: kivra-setup COMMAND [ARGUMENTS]\n"
         "       kivra-setup COMMAND --help\n\n"
         "Commands:\n";
  for (const auto& command : kivra_setup::Commands()) {
    std::string head = "  " + command.name;
    out << head << std::string(head.size() < 20 ? 20 - head.size() : 1, ' ') << command.summary
        << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::UseConsoleText();
  if (platform::AsksForVersion(argc, argv)) return platform::PrintVersion("kivra-setup");
  if (argc < 2) {
    PrintUsage(std::cerr);
    return 2;
  }
  const std::vector<std::string> words = platform::Utf8Arguments(argc, argv);
  std::string name = words.size() > 1 ? words[1] : std::string();
  if (IsHelp(name)) {
    PrintUsage(std::cout);
    return 0;
  }
  kivra_setup::Arguments args(words.begin() + std::min<std::size_t>(2, words.size()), words.end());
  for (const auto& command : kivra_setup::Commands()) {
    if (command.name != name) continue;
    if (!args.empty() && IsHelp(args.front())) {
      std::cout << kivra_setup::CommandUsage(command);
      return 0;
    }
    try {
      platform::RunAsSystemDirOwner();
      return command.run(args);
    } catch (const std::exception& e) {
      std::cerr << "ERROR: " << platform::LogText(e.what()) << "\n";
      return 1;
    }
  }
  std::cerr << "ERROR: unknown command \"" << name << "\"\n\n";
  PrintUsage(std::cerr);
  return 2;
}
