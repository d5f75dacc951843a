#include <windows.h>

#include "platform/console.h"

namespace platform {

struct EchoOff::Saved {
  DWORD mode = 0;
};

namespace {

// A console answers GetConsoleMode; a pipe, a file and NUL (which _isatty calls a terminal) do not.
bool ConsoleMode(DWORD& mode) { return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0; }

}  // namespace

bool StdinIsTerminal() {
  DWORD mode = 0;
  return ConsoleMode(mode);
}

EchoOff::EchoOff() {
  DWORD mode = 0;
  if (!ConsoleMode(mode)) return;
  saved_ = std::make_unique<Saved>(Saved{mode});
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() { Restore(); }

void EchoOff::Restore() {
  if (!saved_) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
  saved_.reset();
}

}  // namespace platform
