#include "platform/service_manager_win.h"

#include <windows.h>

#include <vector>

#include "platform/service_manager.h"
#include "platform/text_win.h"

namespace platform {
namespace {

[[noreturn]] void ThrowLastError() { throw ServiceError(GetLastError()); }

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {
    if (handle_ == nullptr) ThrowLastError();
  }
  ~ScHandle() { CloseServiceHandle(handle_); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

ScHandle Manager(DWORD access) { return ScHandle(OpenSCManagerW(nullptr, nullptr, access)); }

ScHandle ServiceOf(const ScHandle& manager, const std::string& name, DWORD access) {
  return ScHandle(OpenServiceW(manager.get(), Widen(name).c_str(), access));
}

ServiceStatus StatusOf(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus status;
  status.type = s.dwServiceType;
  status.state = static_cast<ServiceState>(s.dwCurrentState);
  status.controls_accepted = s.dwControlsAccepted;
  status.win32_exit_code = s.dwWin32ExitCode;
  status.service_exit_code = s.dwServiceSpecificExitCode;
  status.checkpoint = s.dwCheckPoint;
  status.wait_hint = s.dwWaitHint;
  status.pid = static_cast<pid_t>(s.dwProcessId);
  return status;
}

ServiceStatus StatusOf(const ScHandle& service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                            sizeof s, &needed)) {
    ThrowLastError();
  }
  return StatusOf(s);
}

std::string TextOf(const wchar_t* text) { return text == nullptr ? std::string() : Narrow(text); }

// A call that fills a buffer of a size it tells on ERROR_INSUFFICIENT_BUFFER or
// ERROR_MORE_DATA, tried again while the size grows meanwhile.
template <typename Call>
std::vector<BYTE> Filled(Call&& call) {
  std::vector<BYTE> buffer(4096);
  for (;;) {
    DWORD needed = 0;
    if (call(buffer.data(), static_cast<DWORD>(buffer.size()), needed)) return buffer;
    DWORD error = GetLastError();
    if ((error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA) ||
        needed <= buffer.size()) {
      throw ServiceError(error);
    }
    buffer.resize(needed);
  }
}

}  // namespace

std::string ServiceManager::KeyOf(const std::string& name) {
  if (name.empty()) throw ServiceError(kErrorInvalidName);
  return ServicesKey() + "\\" + name;
}

bool ServiceManager::Exists(const std::string& name) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager.get(), Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_INVALID_NAME) return false;
    throw ServiceError(error);
  }
  CloseServiceHandle(service);
  return true;
}

std::vector<ServiceEntry> ServiceManager::EnumServices() {
  ScHandle manager = Manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  std::vector<ServiceEntry> entries;
  DWORD resume = 0;
  for (;;) {
    std::vector<BYTE> buffer(64 * 1024);
    DWORD needed = 0;
    DWORD count = 0;
    BOOL done = EnumServicesStatusExW(
        manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
        static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error != ERROR_MORE_DATA) throw ServiceError(error);
    const auto* found = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      entries.push_back({TextOf(found[i].lpServiceName), TextOf(found[i].lpDisplayName),
                         StatusOf(found[i].ServiceStatusProcess)});
    }
    if (done) return entries;
    // Not even one entry fitted: the next round needs a larger buffer.
    if (count == 0 && needed > buffer.size()) buffer.resize(needed);
  }
}

void ServiceManager::Create(const std::string& name, const std::string& display_name,
                            const std::string& binary_path, StartType start_type) {
  if (name.empty()) throw ServiceError(kErrorInvalidName);
  if (binary_path.empty()) throw ServiceError(kErrorInvalidParameter);
  std::string shown = display_name.empty() ? name : display_name;
  ScHandle manager = Manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  // No account: the service runs as LocalSystem.
  ScHandle service(CreateServiceW(
      manager.get(), Widen(name).c_str(), Widen(shown).c_str(), SERVICE_QUERY_STATUS,
      SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(start_type), SERVICE_ERROR_NORMAL,
      Widen(binary_path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

void ServiceManager::Delete(const std::string& name) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  ScHandle service = ServiceOf(manager, name, DELETE);
  // A running service is marked for deletion and goes once it has stopped.
  if (!DeleteService(service.get())) ThrowLastError();
}

void ServiceManager::ChangeStartType(const std::string& name, StartType start_type) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  ScHandle service = ServiceOf(manager, name, SERVICE_CHANGE_CONFIG);
  if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, static_cast<DWORD>(start_type),
                            SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr)) {
    ThrowLastError();
  }
}

ServiceStatus ServiceManager::Start(const std::string& name) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  ScHandle service = ServiceOf(manager, name, SERVICE_START | SERVICE_QUERY_STATUS);
  // Returns once the program has connected to the service control manager,
  // which waits for that up to its own time-out (1053).
  if (!StartServiceW(service.get(), 0, nullptr)) ThrowLastError();
  return StatusOf(service);
}

ServiceStatus ServiceManager::Stop(const std::string& name) {
  return SendControl(name, SERVICE_CONTROL_STOP, ServiceState::StopPending, kServiceAcceptStop,
                     kStopWaitHintMs);
}

ServiceStatus ServiceManager::Pause(const std::string& name) {
  return SendControl(name, SERVICE_CONTROL_PAUSE, ServiceState::PausePending,
                     kServiceAcceptPauseContinue, kPauseWaitHintMs);
}

ServiceStatus ServiceManager::Continue(const std::string& name) {
  return SendControl(name, SERVICE_CONTROL_CONTINUE, ServiceState::ContinuePending,
                     kServiceAcceptPauseContinue, kPauseWaitHintMs);
}

ServiceStatus ServiceManager::SendControl(const std::string& name, int control,
                                          ServiceState pending, std::uint32_t /*needed*/,
                                          std::uint32_t /*wait_hint*/) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  DWORD access = SERVICE_QUERY_STATUS |
                 (control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_PAUSE_CONTINUE);
  ScHandle service = ServiceOf(manager, name, access);
  // Pausing a paused service, or continuing a running one, has nothing to do,
  // as on Linux; Windows itself would send the control again.
  auto status = StatusOf(service);
  if ((pending == ServiceState::PausePending && status.state == ServiceState::Paused) ||
      (pending == ServiceState::ContinuePending && status.state == ServiceState::Running)) {
    return status;
  }
  SERVICE_STATUS reported{};
  if (!ControlService(service.get(), static_cast<DWORD>(control), &reported)) ThrowLastError();
  return StatusOf(service);
}

ServiceStatus ServiceManager::QueryStatus(const std::string& name) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  return StatusOf(ServiceOf(manager, name, SERVICE_QUERY_STATUS));
}

ServiceConfig ServiceManager::QueryConfig(const std::string& name) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  ScHandle service = ServiceOf(manager, name, SERVICE_QUERY_CONFIG);
  auto buffer = Filled([&](BYTE* data, DWORD size, DWORD& needed) {
    return QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size,
                               &needed) != FALSE;
  });
  const auto* found = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  ServiceConfig config;
  config.display_name = TextOf(found->lpDisplayName);
  // The name as registered, whatever case the caller wrote.
  config.name = name;
  wchar_t key_name[257] = {};
  DWORD length = 257;
  if (GetServiceKeyNameW(manager.get(), found->lpDisplayName, key_name, &length)) {
    config.name = Narrow(key_name);
  }
  config.binary_path = TextOf(found->lpBinaryPathName);
  config.start_type = found->dwStartType == SERVICE_AUTO_START ? StartType::Auto
                      : found->dwStartType == SERVICE_DISABLED ? StartType::Disabled
                                                               : StartType::Demand;
  config.type = found->dwServiceType;
  config.error_control = found->dwErrorControl;
  std::string account = TextOf(found->lpServiceStartName);
  if (!account.empty()) config.start_name = account;
  return config;
}

void SetRecoveryActions(const std::string& name, const RecoveryActions& actions) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  // A restart action needs the right to start the service.
  ScHandle service = ServiceOf(manager, name, SERVICE_CHANGE_CONFIG | SERVICE_START);
  std::vector<SC_ACTION> steps;
  for (auto delay : actions.restarts) {
    steps.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(actions.reset_period.count());
  failure.cActions = static_cast<DWORD>(steps.size());
  failure.lpsaActions = steps.data();
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    ThrowLastError();
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{actions.on_error_exit ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    // Wine refuses the flag without saying why.
    DWORD error = GetLastError();
    throw ServiceError(error != ERROR_SUCCESS ? error : ERROR_NOT_SUPPORTED);
  }
}

RecoveryActions QueryRecoveryActions(const std::string& name) {
  ScHandle manager = Manager(SC_MANAGER_CONNECT);
  ScHandle service = ServiceOf(manager, name, SERVICE_QUERY_CONFIG);
  auto query = [&](DWORD level) {
    return Filled([&](BYTE* data, DWORD size, DWORD& needed) {
      return QueryServiceConfig2W(service.get(), level, data, size, &needed) != FALSE;
    });
  };
  RecoveryActions actions;
  auto failure_buffer = query(SERVICE_CONFIG_FAILURE_ACTIONS);
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure_buffer.data());
  actions.reset_period = std::chrono::seconds(failure->dwResetPeriod);
  for (DWORD i = 0; i < failure->cActions; ++i) {
    if (failure->lpsaActions[i].Type == SC_ACTION_RESTART) {
      actions.restarts.emplace_back(failure->lpsaActions[i].Delay);
    }
  }
  auto flag_buffer = query(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  actions.on_error_exit = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag_buffer.data())
                              ->fFailureActionsOnNonCrashFailures != FALSE;
  return actions;
}

}  // namespace platform
