#pragma once

// Windows only: the service control manager's settings Linux has no match for.

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// What the service control manager does when a service fails
// (the Recovery tab of the service, "sc failure").
struct RecoveryActions {
  // One restart after each failure counted, each after its delay; the last
  // one stands for every later failure.
  std::vector<std::chrono::milliseconds> restarts;
  // Failures are counted afresh after this long without one.
  std::chrono::seconds reset_period{0};
  // An exit that reports an error code (not only a crash) counts as a failure.
  bool on_error_exit = false;
};
// Sets and reads them; ServiceError with the Windows code when the manager refuses.
void SetRecoveryActions(const std::string& name, const RecoveryActions& actions);
RecoveryActions QueryRecoveryActions(const std::string& name);

}  // namespace platform
