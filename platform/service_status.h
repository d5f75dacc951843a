#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform {

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

inline bool IsPendingState(ServiceState state) {
  return state == ServiceState::StartPending || state == ServiceState::StopPending ||
         state == ServiceState::ContinuePending || state == ServiceState::PausePending;
}

constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
constexpr std::uint32_t kServiceAcceptStop = 0x1;
constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

struct ServiceStatus {
  std::uint32_t type = kServiceWin32OwnProcess;
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  pid_t pid = 0;
};

}  // namespace platform
