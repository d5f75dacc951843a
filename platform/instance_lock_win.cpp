#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/instance_lock.h"

namespace platform {
namespace {

// The locked byte lies far beyond the process id, so that the id stays
// readable by the copy that does not get the lock.
constexpr DWORD kLockedByteHigh = 1;  // offset 4 GiB

OVERLAPPED LockedByte() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  return at;
}

}  // namespace

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    usable_ = false;
    return;
  }
  OVERLAPPED at = LockedByte();
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    char text[32] = {};
    DWORD n = 0;
    if (ReadFile(handle, text, sizeof text - 1, &n, nullptr) && n > 0) {
      holder_ = std::strtol(text, nullptr, 10);
    }
    CloseHandle(handle);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  // Who holds it, for the second start's words; the lock itself is what counts.
  const std::string pid = std::to_string(CurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (SetEndOfFile(handle)) {
    WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
}

InstanceLock::~InstanceLock() {
  if (!Held()) return;
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at = LockedByte();
  UnlockFileEx(handle, 0, 1, 0, &at);
  CloseHandle(handle);
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace platform
