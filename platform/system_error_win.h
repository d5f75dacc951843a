#pragma once

// Windows only: a Windows error code (GetLastError, WSAGetLastError) as a
// std::error_code with Windows' own text, which still compares equal to the
// portable std::errc it stands for (connection refused, not found, ...).

#include <cstdint>
#include <system_error>

namespace platform {

const std::error_category& WindowsCategory();

inline std::error_code WindowsErrorCode(std::uint32_t code) {
  return {static_cast<int>(code), WindowsCategory()};
}

}  // namespace platform
