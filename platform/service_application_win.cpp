#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/cancellation.h"
#include "platform/service_application.h"
#include "platform/service_host.h"
#include "platform/service_manager_win.h"
#include "platform/text_win.h"

namespace platform {
namespace {

// The controls arrive in the dispatcher's thread (or the console's), which
// must answer at once: the waiting part of a stop runs in a thread of its own.
class ControlQueue {
 public:
  void Push(DWORD control) {
    {
      std::lock_guard lock(mutex_);
      controls_.push_back(control);
    }
    ready_.notify_one();
  }
  DWORD Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !controls_.empty(); });
    DWORD control = controls_.front();
    controls_.pop_front();
    return control;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DWORD> controls_;
};

constexpr DWORD kEndOfControls = 0;

std::wstring GuardName(const std::string& service) {
  return L"Global\\Kivra_Orvane_service_" + Widen(service);
}

// Whether services.exe started this process. Asked only when another copy
// runs, so that a second copy from a console is refused at once rather than
// after the dispatcher's wait for a manager that will not answer.
bool StartedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  bool by_manager = false;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) by_manager = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
  }
  CloseHandle(snapshot);
  return by_manager;
}

// What INSTALL asks the service manager to do after a failure, crash or exit
// with an error: restart after 30 s every time (as the Linux unit's
// RestartSec), failures counted afresh after a day.
const RecoveryActions kRecovery{
    {std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)},
    std::chrono::hours(24),
    true};

}  // namespace

// The dispatcher's callbacks carry no context: one service per process.
struct TService::SystemSide {
  static inline TService* service = nullptr;
  static inline SERVICE_STATUS_HANDLE status_handle = nullptr;
  static inline ControlQueue controls;
  static inline std::mutex report_mutex;  // one report at a time, in order
  static inline ServiceState last_state = ServiceState::Stopped;
  static inline DWORD checkpoint = 0;

  // Between the dispatcher's thread and the main thread, which runs the
  // service's main loop as on Linux (timers made in OnCreate belong to it).
  static inline std::mutex session_mutex;
  static inline std::condition_variable session_changed;
  static inline std::optional<DWORD> connected;  // NO_ERROR, or why not
  static inline bool finished = false;

  static void SetConnected(DWORD result) {
    {
      std::lock_guard lock(session_mutex);
      if (!connected) connected = result;
    }
    session_changed.notify_all();
  }

  static void SetFinished() {
    {
      std::lock_guard lock(session_mutex);
      finished = true;
    }
    session_changed.notify_all();
  }

  static void Dispatch(const std::wstring& name) {
    std::wstring writable = name;
    SERVICE_TABLE_ENTRYW table[] = {{writable.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) SetConnected(GetLastError());
  }

  static void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    status_handle = RegisterServiceCtrlHandlerExW(Widen(service->name_).c_str(), Handler, nullptr);
    if (status_handle == nullptr) {
      SetConnected(GetLastError());
      return;
    }
    SetConnected(NO_ERROR);
    // Returning ends the dispatcher's work for this service: not before the
    // main thread has reported it stopped.
    std::unique_lock lock(session_mutex);
    session_changed.wait(lock, [] { return finished; });
  }

  static DWORD WINAPI Handler(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        // Stop pending before the manager's call returns, as the caller expects.
        service->RequestStop();
        controls.Push(SERVICE_CONTROL_STOP);
        return NO_ERROR;
      case SERVICE_CONTROL_PAUSE:
        service->RequestPause(true);
        return NO_ERROR;
      case SERVICE_CONTROL_CONTINUE:
        service->RequestPause(false);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static BOOL WINAPI ConsoleHandler(DWORD event) {
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        service->RequestStop();
        controls.Push(SERVICE_CONTROL_STOP);
        return TRUE;
      case CTRL_CLOSE_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        service->RequestStop();
        controls.Push(SERVICE_CONTROL_STOP);
        // Windows ends the process once this returns: the stop gets the few
        // seconds it allows, and the process ends when the stop is done.
        Sleep(INFINITE);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void WatchControls(TService& self) {
    for (DWORD control = controls.Pop(); control != kEndOfControls; control = controls.Pop()) {
      if (control == SERVICE_CONTROL_STOP) self.DeliverStop();
    }
  }

  // The service itself, in the main thread: the same threads as on Linux.
  static int Serve(TService& self) {
    // One copy per service: a second one started from a console must not take over.
    HANDLE guard = CreateMutexW(nullptr, FALSE, GuardName(self.name_).c_str());
    if (guard == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      if (guard != nullptr) CloseHandle(guard);
      std::fprintf(stderr, "%s\n", WindowsErrorMessage(kErrorServiceAlreadyRunning).c_str());
      self.win32_exit_code_ = kErrorServiceAlreadyRunning;
      self.Report(ServiceState::Stopped, 0);
      return 1;
    }
    self.Report(ServiceState::StartPending, 0);
    self.main_loop_ = MessageLoop::Current().Shared();
    MessageLoop::SetExceptionHandler(
        [&self](std::exception_ptr error) { self.LogMessage(service_host::ExceptionText(error)); });
    self.Report(ServiceState::StartPending, 0);

    std::thread watcher([&self] { WatchControls(self); });
    std::thread worker([&self] { self.ServiceThread(); });
    self.main_loop_->Run();
    worker.join();
    controls.Push(kEndOfControls);
    watcher.join();
    MessageLoop::SetExceptionHandler({});
    int code = self.win32_exit_code_.load() == 0 ? 0 : 1;
    self.ReportEnd();
    CloseHandle(guard);
    return code;
  }
};

std::string service_host::ExecutablePath(const std::string& /*invoked*/) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      throw std::runtime_error("Cannot find the program's own path: " +
                               WindowsErrorMessage(GetLastError()));
    }
    if (length < path.size()) {
      path.resize(length);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string service_host::SetUpRecovery(const std::string& name) {
  try {
    SetRecoveryActions(name, kRecovery);
  } catch (const ServiceError& e) {
    return e.what();
  }
  return {};
}

const char* service_host::ForegroundStopKeys() { return "Ctrl-C or Ctrl-Break"; }

const char* service_host::ServiceTool() { return "sc"; }

int TService::RunAsService() {
  if (name_.empty()) {
    std::fprintf(stderr, "The service has no name.\n");
    return 1;
  }
  SystemSide::service = this;
  if (HANDLE other = OpenMutexW(SYNCHRONIZE, FALSE, GuardName(name_).c_str())) {
    CloseHandle(other);
    if (!StartedByServiceManager()) {
      std::fprintf(stderr, "%s\n", WindowsErrorMessage(kErrorServiceAlreadyRunning).c_str());
      return 1;
    }
  }
  std::thread dispatcher([name = Widen(name_)] { SystemSide::Dispatch(name); });
  DWORD connected = NO_ERROR;
  {
    std::unique_lock lock(SystemSide::session_mutex);
    SystemSide::session_changed.wait(lock, [] { return SystemSide::connected.has_value(); });
    connected = *SystemSide::connected;
  }
  int code = 1;
  if (connected == NO_ERROR) {
    code = SystemSide::Serve(*this);
    SystemSide::SetFinished();
  } else if (connected == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    // Not started by the service control manager: the foreground, as from a
    // terminal on Linux.
    SetConsoleCtrlHandler(SystemSide::ConsoleHandler, TRUE);
    code = SystemSide::Serve(*this);
    SetConsoleCtrlHandler(SystemSide::ConsoleHandler, FALSE);
  } else {
    std::fprintf(stderr, "%s\n", WindowsErrorMessage(connected).c_str());
    // A dispatcher whose service could not report never returns.
    dispatcher.detach();
    return code;
  }
  dispatcher.join();
  return code;
}

void TService::Report(ServiceState state, std::uint32_t controls) {
  std::lock_guard lock(SystemSide::report_mutex);
  // Every report of the same pending state is progress for the waiter.
  if (IsPendingState(state)) {
    SystemSide::checkpoint = state == SystemSide::last_state ? SystemSide::checkpoint + 1 : 1;
  } else {
    SystemSide::checkpoint = 0;
  }
  SystemSide::last_state = state;
  if (SystemSide::status_handle == nullptr) return;  // run from a console
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = static_cast<DWORD>(state);
  status.dwControlsAccepted = controls;
  status.dwWin32ExitCode = win32_exit_code_.load();
  status.dwCheckPoint = SystemSide::checkpoint;
  status.dwWaitHint = IsPendingState(state) ? wait_hint_ : 0;
  if (!SetServiceStatus(SystemSide::status_handle, &status)) {
    LogMessage("Cannot report the service status: " + WindowsErrorMessage(GetLastError()));
  }
}

// The stop takes its time within kStopGrace: a waiter sees it moving.
void TService::ReportStopProgress() { Report(ServiceState::StopPending, 0); }

void TService::ReportEnd() { Report(ServiceState::Stopped, 0); }

}  // namespace platform
