#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The project's text is UTF-8. A Windows console takes and gives UTF-16 (its
// code page would garble anything beyond ASCII), so there the wide console
// calls carry it; files and pipes get the UTF-8 bytes, as on Linux.

// From here on std::cout, std::cerr and std::clog write to a console through
// the wide calls; to anything else as before. Does nothing on Linux.
void UseConsoleText();
// Writes `text` to `stream` (stdout or stderr) in the same way.
void WriteText(std::FILE* stream, std::string_view text);
// One line of standard input as UTF-8, without its line break; false at the
// end of the input.
bool ReadLine(std::string& line);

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
