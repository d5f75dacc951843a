#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

// A lock on a file, held for as long as the object lives and released by the
// system however the process ends. The holder writes its process id into the
// file, for whoever fails to take the lock next.
class InstanceLock {
 public:
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool Held() const { return handle_ != kNone; }
  // False when the file could not be opened at all.
  bool Usable() const { return usable_; }
  // The process that holds the lock when this one did not get it; 0 when unknown.
  long Holder() const { return holder_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor on POSIX, a HANDLE on Windows
  bool usable_ = true;
  long holder_ = 0;
};

// This process's id.
long CurrentProcessId();

}  // namespace platform
