#pragma once

#include <string>
#include <string_view>

// Text from outside (Biostar2, a camera, their error messages) as it may go into
// a log line: every control character is written visibly ("\r", "\n", "\t",
// "\x1b", "\u2028"), so that such text cannot end a line or forge the next
// one. Text without control characters comes back unchanged, byte for byte.
std::string LogText(std::string_view text);
