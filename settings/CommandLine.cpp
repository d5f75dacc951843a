#include "settings/CommandLine.h"

#include <array>
#include <string>
#include <string_view>

#include "common/AppIdentity.h"
#include "settings/Main.h"

namespace settings {
namespace {

#ifdef _WIN32
constexpr const char* kDefaultStateFolder = "%ProgramData%\\Kivra_Orvane";
constexpr const char* kRootStart = "";
#else
constexpr const char* kDefaultStateFolder = "/var/lib/kivra";
constexpr const char* kRootStart = " Started by root it runs as the service account.";
#endif

// Qt's own options, which QApplication takes off the command line; those in
// the first list take a value after them.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue = {
    "-platform",        "-platformpluginpath",
    "-platformtheme",   "-plugin",
    "-qwindowgeometry", "-qwindowtitle",
    "-qwindowicon",     "-style",
    "-stylesheet",      "-display",
    "-geometry",        "-session"};
constexpr std::array<std::string_view, 3> kQtFlags = {"-reverse", "-widgetcount", "-nograb"};

template <std::size_t N>
bool OneOf(const std::string& arg, const std::array<std::string_view, N>& list) {
  // Qt takes "--style" as "-style" too.
  const std::string_view plain =
      arg.size() > 2 && arg[0] == '-' && arg[1] == '-' ? std::string_view(arg).substr(1) : arg;
  for (std::string_view option : list) {
    if (plain == option ||
        (plain.size() > option.size() && plain.substr(0, option.size()) == option &&
         plain[option.size()] == '=')) {
      return true;
    }
  }
  return false;
}

void Usage(std::ostream& out) {
  out << "Usage: " << common::ProgramName << " [--help | --version]\n";
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      TFMain::InitIdentity();
      out << common::ProgramName << " " << common::AppVersion << "\n";
      return 0;
    }
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      TFMain::InitIdentity();
      Usage(out);
      out << "\n"
          << "The desktop settings program of " << common::AppDescription << ": behind a\n"
          << "Biostar2 administrator login it edits the connection, the schedule, the\n"
          << "cameras, the card format and the id conversion rules, and installs,\n"
          << "starts and stops the service " << common::ServiceName << ".\n"
          << "\n"
          << "It opens DDBB.db in its working folder (the service's folder) and keeps\n"
          << "its state in KIVRA_SYSTEM_DIR (default " << kDefaultStateFolder << "); one copy\n"
          << "runs per machine." << kRootStart << "\n"
          << "\n"
          << "  --help     this text\n"
          << "  --version  the program's version\n";
      return 0;
    }
    if (OneOf(arg, kQtOptionsWithValue)) {
      if (arg.find('=') == std::string::npos) ++i;  // its value
      continue;
    }
    if (OneOf(arg, kQtFlags)) continue;
    // Anything else would open the window as if it had been understood.
    TFMain::InitIdentity();
    err << common::ProgramName << ": unknown argument \"" << arg << "\"\n";
    Usage(err);
    return 2;
  }
  return std::nullopt;
}

}  // namespace settings
