#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/instance_lock.h"

namespace platform {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    usable_ = false;
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 0) holder_ = std::strtol(text, nullptr, 10);
    ::close(fd);
    return;
  }
  handle_ = fd;
  // Who holds it, for the second start's words; the lock itself is what counts.
  const std::string pid = std::to_string(CurrentProcessId()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
}

InstanceLock::~InstanceLock() {
  if (Held()) ::close(static_cast<int>(handle_));  // releases the lock
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace platform
