#pragma once

// kivra-setup is a set of commands, one per source file. Each file registers its
// command with a static Registration object, so adding a command touches no
// other file.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivra_setup {

using Arguments = std::vector<std::string>;  // the words after the command's name

struct Command {
  std::string name;
  std::string synopsis;  // the arguments, as shown in the usage
  std::string summary;   // one line
  std::string help;      // more lines for "kivra-setup COMMAND --help"; may be empty
  int (*run)(const Arguments& args);
};

// Registers a command; used through static objects at namespace scope.
struct Registration {
  explicit Registration(Command command);
};

// Every registered command, sorted by name.
std::vector<Command> Commands();

// The usage of one command (to `out`), as "kivra-setup NAME SYNOPSIS" and its help.
std::string CommandUsage(const Command& command);

// Prints "ERROR: " + message and the command's usage hint; returns the exit code 1.
int Refuse(const std::string& message);

// A secret, one line from standard input; not echoed when typed at a terminal,
// where `prompt` is shown on standard error.
std::string ReadSecretLine(const std::string& prompt);

// Thrown by the helpers below for input that is refused; main prints "ERROR: "
// and the message and exits 1.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The installed service's folder (from its ImagePath), ending with its separator; empty
// when the service is not installed.
std::string ServiceFolder();

// Whether the key of the service `name` (its own or its configuration's) exists,
// read without writing anything.
bool ServiceKeyExists(const std::string& name);

// Takes "--db FILE" out of `args`; without it, the DDBB.db of the service folder.
std::string TakeDatabasePath(Arguments& args);

// Takes "NAME VALUE" out of `args`; nullopt when NAME is not there.
std::optional<std::string> TakeOption(Arguments& args, const std::string& name);

}  // namespace kivra_setup
