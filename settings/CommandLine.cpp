#include "settings/CommandLine.h"

#include <string>

#include "common/AppIdentity.h"
#include "settings/Main.h"

namespace settings {
namespace {

#ifdef _WIN32
constexpr const char* kDefaultStateFolder = "%ProgramData%\\Kivra_Orvane";
#else
constexpr const char* kDefaultStateFolder = "/var/lib/kivra";
#endif

}  // namespace

std::optional<int> AnswerCommandLine(int argc, char** argv, std::ostream& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      TFMain::InitIdentity();
      out << ProgramName << " " << AppVersion << "\n";
      return 0;
    }
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      TFMain::InitIdentity();
      out << "Usage: " << ProgramName << " [--help | --version]\n"
          << "\n"
          << "The desktop settings program of " << AppDescription << ": behind a\n"
          << "Biostar2 administrator login it edits the connection, the schedule, the\n"
          << "cameras, the card format and the id conversion rules, and installs,\n"
          << "starts and stops the service " << ServiceName << ".\n"
          << "\n"
          << "It opens DDBB.db in its working folder (the service's folder) and keeps\n"
          << "its state in KIVRA_SYSTEM_DIR (default " << kDefaultStateFolder << "); one copy\n"
          << "runs per machine.\n"
          << "\n"
          << "  --help     this text\n"
          << "  --version  the program's version\n";
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace settings
