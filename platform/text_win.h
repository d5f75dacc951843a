#pragma once

// Windows only: the project's UTF-8 text at the Windows API, which speaks UTF-16.

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace platform
