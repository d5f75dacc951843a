#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/service_error.h"
#include "platform/service_status.h"

namespace platform {

enum class StartType : std::uint32_t { Auto = 2, Demand = 3, Disabled = 4 };

struct ServiceConfig {
  std::string name;  // as registered
  std::string display_name;
  std::string binary_path;  // ImagePath as written
  StartType start_type = StartType::Auto;
  std::uint32_t type = kServiceWin32OwnProcess;
  std::uint32_t error_control = 1;  // normal
  std::string start_name = "LocalSystem";
};

struct ServiceEntry {
  std::string name;
  std::string display_name;
  ServiceStatus status;
};

// The service control manager: on Linux over the registry store and the status
// files, where a service is the key HKLM\SYSTEM\CurrentControlSet\Services\NAME
// with ImagePath and Type; on Windows the system's own. Failures are
// ServiceError with the Windows code.
class ServiceManager {
 public:
  static std::string ServicesKey();  // kHkeyLocalMachine\SYSTEM\CurrentControlSet\Services
  static std::string KeyOf(const std::string& name);

  // Wait hints the manager reports while it launches or signals a process.
  static constexpr std::uint32_t kStartWaitHintMs = 2000;
  static constexpr std::uint32_t kStopWaitHintMs = 2000;
  static constexpr std::uint32_t kPauseWaitHintMs = 2000;

  bool Exists(const std::string& name);
  std::vector<ServiceEntry> EnumServices();

  void Create(const std::string& name, const std::string& display_name,
              const std::string& binary_path, StartType start_type = StartType::Auto);
  // Removes the service; a service that still runs is marked for deletion and
  // goes when it has stopped.
  void Delete(const std::string& name);
  // When the manager starts the service from now on.
  void ChangeStartType(const std::string& name, StartType start_type);

  // Runs ImagePath as a detached process and returns once that process has
  // reported its own status. 1067 when it ends first, 1053 (and the process
  // is killed) when it says nothing within 30 seconds.
  ServiceStatus Start(const std::string& name);
  // Delivers the stop control (SIGTERM); the service goes stop pending and is
  // stopped when its process has ended.
  ServiceStatus Stop(const std::string& name);
  // Deliver the pause (SIGUSR1) and continue (SIGUSR2) controls to a service
  // that accepts them; it goes pause or continue pending until it reports.
  ServiceStatus Pause(const std::string& name);
  ServiceStatus Continue(const std::string& name);

  ServiceStatus QueryStatus(const std::string& name);
  ServiceConfig QueryConfig(const std::string& name);

  // The settings program's rule for waiting: sleep the reported wait hint
  // (5000 ms when 0) while the state differs from `target`; false as soon as a
  // wait passed without the checkpoint moving. `sleep` is replaceable for tests.
  bool WaitForState(const std::string& name, ServiceState target,
                    const std::function<void(std::chrono::milliseconds)>& sleep = {});

 private:
  ServiceStatus SendControl(const std::string& name, int control, ServiceState pending,
                            std::uint32_t needed, std::uint32_t wait_hint);
};

}  // namespace platform
