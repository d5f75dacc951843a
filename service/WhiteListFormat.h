#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service {

// The first line of every whitelist file.
inline constexpr std::string_view kWhiteListFirstLine = "0000AAA,1";

// A plate that a whitelist line can carry: letters and digits of any script,
// blanks and hyphens between them, in UTF-8 (the camera reads the file as
// such), or nothing. Anything else (a control character, which would split
// the line, a direction mark that turns the plate around on screen, bytes
// that are no UTF-8) is no plate. Commas never reach here: the plate field is
// split at them.
bool PlateFitsWhiteList(std::string_view plate);
// A plate as a log line shows it: what a plate may hold as it is, everything
// else written out ("\u202e", "\xff"), so that the line shows what is there.
std::string PlateLogText(std::string_view plate);

// Why the list is not a whitelist a camera takes: the first line is
// "0000AAA,1" and every other line is plate + "," + card number (digits, maybe
// none). Empty when it is well formed.
std::string WhiteListFault(const std::vector<std::string>& list);

// The one log line for a user whose plates were left out of the whitelist.
std::string LeftOutPlatesLine(const std::string& user_id, const std::vector<std::string>& plates);

}  // namespace service
