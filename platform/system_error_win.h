#pragma once

// Windows only: a Windows error code (GetLastError, WSAGetLastError) as a
// std::error_code with Windows' own text, which still compares equal to the
// portable std::errc it stands for (connection refused, not found, ...).

#include <cstdint>
#include <system_error>

namespace platform {

// ERROR_STOPPED_ON_SYMLINK, which mingw-w64's headers lack: a link was met and not followed.
constexpr std::uint32_t kErrorStoppedOnLink = 681;

const std::error_category& WindowsCategory();

inline std::error_code WindowsErrorCode(std::uint32_t code) {
  return {static_cast<int>(code), WindowsCategory()};
}

}  // namespace platform
