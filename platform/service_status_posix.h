#pragma once

// Linux only: the status records the service manager and its services keep.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/service_status.h"

namespace platform {

// A process told apart from a later one that got the same id: its start time
// and program name from /proc/<pid>/stat, which the service and whoever asks
// see alike (a sandboxed unit may be shown another boot id than the tools).
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::string boot_id;           // as the process saw it; told, not compared
  std::string command;           // the program's name; empty in older records

  static std::optional<ProcessIdentity> Of(pid_t pid);  // nullopt when gone
  static ProcessIdentity Self();
  // True while this very process exists and has not ended (a zombie has).
  bool Alive() const;
};

// What the service manager keeps per service, as last written.
struct StoredServiceStatus {
  ServiceStatus status;
  ProcessIdentity process;
  bool reported_by_service = false;  // false while only the manager wrote it
  std::string systemd_unit;          // the unit systemd runs the service as; empty otherwise
};

// The status record of one service: a small file in KIVRA_SYSTEM_DIR/services/
// that the service process rewrites whenever its state changes. Writes go to a
// temporary file renamed over the old one, so a reader never sees half a record.
class ServiceStatusFile {
 public:
  explicit ServiceStatusFile(const std::string& service_name);

  static std::filesystem::path Folder();
  const std::filesystem::path& Path() const { return path_; }
  // Locked by the running service for as long as it runs: the one sign of it
  // that every process sees alike, whatever a unit's sandbox hides from it.
  std::filesystem::path RunningLockPath() const;

  std::optional<StoredServiceStatus> Read() const;
  void Write(const StoredServiceStatus& record) const;
  void Remove() const;

  // Serialises read-modify-write of the record between processes.
  class Lock {
   public:
    explicit Lock(const ServiceStatusFile& file);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int fd_ = -1;
  };

 private:
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
};

// Service names become file names: no path separators, no control characters,
// not "." or "..", and short enough that the longest file made of the name (the
// status record's temporary, name + ".status.XXXXXX") fits the file system's
// 255 bytes. Windows allows 256 characters; a longer name here would be
// registered and then fail at its first status file. Throws ServiceError(123).
inline constexpr std::size_t kMaxServiceNameBytes = 255 - sizeof(".status.XXXXXX") + 1;
void CheckServiceName(const std::string& name);

}  // namespace platform
