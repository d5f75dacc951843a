#include "service/WhiteListFormat.h"

#include <algorithm>

#include "common/Utf8.h"
#include "service/LogText.h"

bool PlateFitsWhiteList(std::string_view plate) {
  std::u32string code_points;
  if (!utf8::Decode(plate, code_points)) return false;
  return std::none_of(code_points.begin(), code_points.end(), [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
  });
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
    line += (i == 0 ? " \"" : ", \"") + LogText(plates[i]) + "\"";
  }
  return line;
}
