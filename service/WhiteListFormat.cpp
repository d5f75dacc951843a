#include "service/WhiteListFormat.h"

#include <algorithm>
#include <cstdio>

#include "common/Utf8.h"
#include "platform/char_class.h"
#include "service/LogText.h"

namespace {

bool PlateCharacter(char32_t c) { return c == ' ' || c == '-' || platform::IsLetterOrDigit(c); }

}  // namespace

bool PlateFitsWhiteList(std::string_view plate) {
  std::u32string code_points;
  if (!common::utf8::Decode(plate, code_points)) return false;
  return std::all_of(code_points.begin(), code_points.end(), PlateCharacter);
}

std::string PlateLogText(std::string_view plate) {
  std::string out;
  char escape[16];
  for (std::size_t i = 0; i < plate.size();) {
    char32_t c = 0;
    std::size_t length = common::utf8::SequenceAt(plate, i, c);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(plate[i]));
      out += escape;
      ++i;
      continue;
    }
    // ASCII is left to the log writer's own escapes (\r, \x1b).
    if (c < 0x80 || PlateCharacter(c)) {
      out.append(plate.substr(i, length));
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
    i += length;
  }
  return LogText(out);
}

std::string WhiteListFault(const std::vector<std::string>& list) {
  if (list.empty() || list.front() != kWhiteListFirstLine) {
    return "line 1 is not \"" + std::string(kWhiteListFirstLine) + "\"";
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    std::string_view line = list[i];
    auto comma = line.find(',');
    bool ok = comma != std::string_view::npos;
    if (ok) {
      auto number = line.substr(comma + 1);
      ok = PlateFitsWhiteList(line.substr(0, comma)) &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    if (!ok) return "line " + std::to_string(i + 1) + " is not plate,card number";
  }
  return {};
}

std::string LeftOutPlatesLine(const std::string& user_id, const std::vector<std::string>& plates) {
  std::string line = "ERROR User " + LogText(user_id) + " -> plate left out of the WhiteList:";
  for (std::size_t i = 0; i < plates.size(); ++i) {
    line += (i == 0 ? " \"" : ", \"") + PlateLogText(plates[i]) + "\"";
  }
  return line;
}
