/*
 * Gives Windows error codes, Winsock ones included, a std::error_category. An error_code built
 * with WindowsCategory() gets its text from the system and can be compared with portable std::errc
 * values.
 */
#include "platform/system_error_win.h"

#include <windows.h>
#include <winsock2.h>

#include <string>

#include "platform/text_win.h"

namespace platform {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* text = nullptr;
    // The system allocates the buffer, hence the LocalFree below. IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since no arguments are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // System texts end in a full stop and a line break: "Access is denied.\r\n" becomes "Access is
    // denied", which fits inside a longer message.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                             wide.back() == L'.')) {
      wide.pop_back();
    }
    return wide.empty() ? "Windows error " + std::to_string(code) : Narrow(wide);
  }

  // Lets callers write ec == std::errc::permission_denied for several Windows codes at once. A
  // code not listed keeps its number in this category and so matches no std::errc value.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case WSAEACCES:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case kErrorStoppedOnLink:
      case ERROR_CANT_ACCESS_FILE:
        return std::errc::too_many_symbolic_link_levels;
      case WSAECONNREFUSED:
        return std::errc::connection_refused;
      case WSAETIMEDOUT:
        return std::errc::timed_out;
      case WSAENETUNREACH:
        return std::errc::network_unreachable;
      case WSAEHOSTUNREACH:
        return std::errc::host_unreachable;
      case WSAECONNRESET:
        return std::errc::connection_reset;
      case WSAEADDRNOTAVAIL:
        return std::errc::address_not_available;
      default:
        return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& WindowsCategory() {
  // Categories compare by address, so all codes must share this one object.
  static const Category category;
  return category;
}

}  // namespace platform
