#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "platform/console.h"

namespace platform {

// A terminal here takes the bytes as they are.
void UseConsoleText() {}

void WriteText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

bool ReadLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

struct EchoOff::Saved {
  termios settings{};
};

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
  termios settings{};
  if (!StdinIsTerminal() || ::tcgetattr(STDIN_FILENO, &settings) != 0) return;
  saved_ = std::make_unique<Saved>(Saved{settings});
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

EchoOff::~EchoOff() { Restore(); }

void EchoOff::Restore() {
  if (!saved_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
  saved_.reset();
}

}  // namespace platform
