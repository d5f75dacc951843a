/*
 * Supplies the general help and the help for single commands. The general text is one fixed block,
 * while a command's help is put together on request from a table entry holding its description,
 * its syntax and optional extra text. Both the table and the general text are built on first use
 * and kept until the program ends. The command list in the general text is written separately from
 * the table, so a new command has to be added to both.
 */
#include "sc_usage.h"

#include <map>

namespace sc_tool {

namespace {

// The pieces that CommandUsageText joins under its headings. An empty more adds nothing; otherwise
// it has to end with its own newline, because none is added after it.
struct CommandHelp {
  std::string description;
  std::string usage;
  std::string more;
};

// A static inside a function is initialised once, at the first call, so the table is ready
// whenever it is asked for, regardless of the order in which source files are initialised. Keys
// are in lower case, like the command that Run passes on.
const std::map<std::string, CommandHelp>& Commands() {
  static const std::map<std::string, CommandHelp> commands = {
      {"query",
       {"Obtains and displays information about the specified service, or about\n"
        "        every service when none is named.",
        "sc query [service name]", ""}},
      {"queryex",
       {"Obtains and displays extended information (the process id) about the\n"
        "        specified service, or about every service when none is named.",
        "sc queryex [service name]", ""}},
      {"start", {"Starts a service running.", "sc start [service name]", ""}},
      {"stop", {"Sends a STOP request to a service.", "sc stop [service name]", ""}},
      {"pause", {"Sends a PAUSE control request to a service.", "sc pause [service name]", ""}},
      {"continue",
       {"Sends a CONTINUE control request to a service.", "sc continue [service name]", ""}},
      {"qc", {"Queries the configuration information for a service.", "sc qc [service name]", ""}},
      {"delete",
       {"Deletes a service entry from the registry.\n"
        "        If the service is running it is marked for deletion and removed\n"
        "        when it stops.",
        "sc delete [service name]", ""}},
      {"create",
       {"Creates a service entry in the registry and Service Database.",
        "sc create [service name] [binPath= ] <option1> <option2>...",
        "OPTIONS:\n"
        "NOTE: The option name includes the equal sign.\n"
        "      A space is required between the equal sign and the value\n"
        "      (binPath=PATH in one word is accepted too).\n"
        " type= <own>\n"
        "       (default = own)\n"
        " start= <auto|delayed-auto|demand|disabled>\n"
        "       (default = demand)\n"
        " error= <normal>\n"
        "       (default = normal)\n"
        " binPath= <BinaryPathName to the program>\n"
        " DisplayName= <display name>\n"}},
  };
  return commands;
}

}  // namespace

// The returned reference stays valid for the rest of the program, so callers need not copy the
// text.
const std::string& UsageText() {
  static const std::string text =
      "DESCRIPTION:\n"
      "        SC is a command line program used for communicating with the\n"
      "        Service Control Manager and services.\n"
      "USAGE:\n"
      "        sc <command> [service name] <option1> <option2>...\n\n"
      "        Commands:\n"
      "          query-----------Queries the status for a service, or\n"
      "                          enumerates the status for all services.\n"
      "          queryex---------Queries the extended status for a service, or\n"
      "                          enumerates the status for all services.\n"
      "          start-----------Starts a service.\n"
      "          pause-----------Sends a PAUSE control request to a service.\n"
      "          continue--------Sends a CONTINUE control request to a service.\n"
      "          stop------------Sends a STOP request to a service.\n"
      "          qc--------------Queries the configuration information for a service.\n"
      "          delete----------Deletes a service (from the registry).\n"
      "          create----------Creates a service. (adds it to the registry).\n\n"
      "For help on one command: sc <command> /?\n";
  return text;
}

// Returns a new string, since the text is joined for each call. An empty result means the command
// is unknown; a known one always starts with "DESCRIPTION:", so the two cannot be confused.
std::string CommandUsageText(const std::string& command) {
  auto it = Commands().find(command);
  if (it == Commands().end()) return "";
  const CommandHelp& help = it->second;
  // The eight spaces are put before the first line only, which is why longer descriptions in the
  // table carry the same indent after each of their line breaks.
  std::string text =
      "DESCRIPTION:\n        " + help.description + "\nUSAGE:\n        " + help.usage + "\n";
  if (!help.more.empty()) text += "\n" + help.more;
  return text;
}

}  // namespace sc_tool
