#include "command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace kivra_setup {

namespace {

std::vector<Command>& Registered() {
  static std::vector<Command> commands;
  return commands;
}

}  // namespace

Registration::Registration(Command command) { Registered().push_back(std::move(command)); }

std::vector<Command> Commands() {
  std::vector<Command> sorted = Registered();
  std::sort(sorted.begin(), sorted.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  return sorted;
}

std::string CommandUsage(const Command& command) {
  std::string text = "usage: kivra-setup " + command.name;
  if (!command.synopsis.empty()) text += " " + command.synopsis;
  text += "\n\n" + command.summary + "\n";
  if (!command.help.empty()) text += "\n" + command.help;
  if (text.back() != '\n') text += "\n";
  return text;
}

int Refuse(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return 1;
}

std::string ReadSecretLine(const std::string& prompt) {
  termios saved{};
  bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << prompt << ": " << std::flush;
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kivra_setup
