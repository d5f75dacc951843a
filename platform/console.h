#pragma once

#include <memory>

namespace platform {

// Whether standard input is a terminal (a console on Windows), not a pipe or a file.
bool StdinIsTerminal();

// While it lives, what is typed at the terminal of standard input is not shown
// there, for a password. Does nothing when standard input is no terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether the echo is off, that is, a person types at a terminal.
  bool Active() const { return saved_ != nullptr; }
  // Shows what is typed again, as before.
  void Restore();

 private:
  struct Saved;  // the terminal's settings as they were
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform
