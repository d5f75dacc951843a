#pragma once

#include <string>
#include <string_view>

namespace platform {

// Letter case of ASCII letters only: names and switches are ASCII.
inline std::string AsciiUpper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline std::string AsciiLower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Text from outside (Biostar2, a camera, their error messages, a stored value)
// as it may go into a log line or onto a terminal: every control character is
// written visibly ("\r", "\n", "\t", "\x1b", "\u2028"), so that such text cannot
// end a line, forge the next one or command the terminal. Text without control
// characters comes back unchanged, byte for byte.
std::string LogText(std::string_view text);

// Removes blanks and control characters (codes up to 32) at both ends.
inline std::string TrimBlanks(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

}  // namespace platform
