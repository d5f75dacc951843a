#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/cancellation.h"
#include "platform/instance_lock.h"
#include "platform/service_application.h"
#include "platform/service_host.h"
#include "platform/service_manager_posix.h"
#include "platform/systemd_unit_posix.h"

namespace platform {
namespace {

// Control signals reach the watcher thread through this pipe: a signal
// handler may do no more than write to it.
int g_signal_pipe[2] = {-1, -1};

void OnControlSignal(int number) {
  int saved = errno;
  char byte = static_cast<char>(number);
  if (write(g_signal_pipe[1], &byte, 1) < 0) {
    // the pipe is full: enough controls are already waiting
  }
  errno = saved;
}

}  // namespace

// The program's path as it was called, when that names this program: a link
// (in the service's folder, or a build's program linked from elsewhere) is then
// the registered path, and the folder stays where the link is. Otherwise the
// program file's own path.
std::string service_host::ExecutablePath(const std::string& invoked) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot find the program's own path: " + ec.message());
  std::vector<std::filesystem::path> candidates;
  if (invoked.find('/') != std::string::npos) {
    candidates.push_back(std::filesystem::absolute(invoked, ec));
  } else if (const char* search = std::getenv("PATH"); search != nullptr && !invoked.empty()) {
    // Called by name: the search path's first match, as the shell found it.
    std::string dirs = search;
    for (std::size_t start = 0; start <= dirs.size();) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::filesystem::path dir = dirs.substr(start, end - start);
      if (dir.is_absolute()) candidates.push_back(dir / invoked);
      start = end + 1;
    }
  }
  for (const auto& given : candidates) {
    if (!given.empty() && std::filesystem::exists(given, ec) &&
        std::filesystem::equivalent(given, path, ec) && !ec) {
      return given.lexically_normal().string();
    }
  }
  return path.string();
}

// The service manager of this platform layer restarts nothing: an installed
// package's systemd unit does.
std::string service_host::SetUpRecovery(const std::string&) { return {}; }

const char* service_host::ForegroundStopKeys() { return "SIGTERM or Ctrl-C"; }

const char* service_host::ServiceTool() { return "kivra-sc"; }

void TService::Report(ServiceState state, std::uint32_t controls) {
  try {
    ServiceStatusFile file(name_);
    ServiceStatusFile::Lock lock(file);
    auto previous = file.Read();
    StoredServiceStatus record;
    record.status.state = state;
    record.status.controls_accepted = controls;
    record.status.win32_exit_code = win32_exit_code_.load();
    if (IsPendingState(state)) {
      // Every report of the same pending state is progress for the waiter.
      record.status.checkpoint =
          previous && previous->status.state == state ? previous->status.checkpoint + 1 : 1;
      record.status.wait_hint = wait_hint_;
    }
    record.process = ProcessIdentity::Self();
    record.status.pid = record.process.pid;
    record.reported_by_service = true;
    record.systemd_unit = SystemdUnitOfSelf();
    file.Write(record);
  } catch (const std::exception& e) {
    LogMessage(std::string("Cannot report the service status: ") + e.what());
  }
}

struct TService::SystemSide {
  // The signals the handlers pass down the pipe, as the service's controls,
  // until the pipe says to end.
  static void WatchSignals(TService& service) {
    while (true) {
      char byte = 0;
      ssize_t n = read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      if (byte == SIGUSR1 || byte == SIGUSR2) {
        service.RequestPause(byte == SIGUSR1);
        continue;
      }
      service.DeliverStop();
    }
  }
};

int TService::RunAsService() {
  if (name_.empty()) {
    std::fprintf(stderr, "The service has no name.\n");
    return 1;
  }
  try {
    CheckServiceName(name_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // A core dump would hold the decoded passwords.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  main_loop_ = MessageLoop::Current().Shared();
  MessageLoop::SetExceptionHandler(
      [this](std::exception_ptr error) { LogMessage(service_host::ExceptionText(error)); });
  signal(SIGPIPE, SIG_IGN);
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Cannot watch the control signals.\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnControlSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaction(number, &action, nullptr);

  // One process per service: a second one, started by hand or by systemd, must
  // not take over. The record alone cannot tell: in a unit's sandbox (a user
  // namespace of its own, /proc showing only what it may trace) a copy started
  // outside it looks gone.
  std::optional<InstanceLock> running;
  {
    ServiceStatusFile file(name_);
    ServiceStatusFile::Lock lock(file);
    running.emplace(file.RunningLockPath());
    auto record = file.Read();
    const bool locked_by_another = !running->Held() && running->Usable();
    if (locked_by_another || (record && EffectiveStatus(*record).state != ServiceState::Stopped &&
                              record->process.pid != getpid())) {
      std::fprintf(stderr, "%s\n", WindowsErrorMessage(kErrorServiceAlreadyRunning).c_str());
      return 1;
    }
  }
  Report(ServiceState::StartPending, 0);

  std::thread watcher([this] { SystemSide::WatchSignals(*this); });
  std::thread worker([this] { ServiceThread(); });
  main_loop_->Run();
  worker.join();
  OnControlSignal(0);
  watcher.join();
  ReportEnd();
  MessageLoop::SetExceptionHandler({});
  return win32_exit_code_.load() == 0 ? 0 : 1;
}

// The status file already says stop pending, and a waiter sees progress when the
// process ends.
void TService::ReportStopProgress() {}

// The last word; the manager calls the service stopped once the process is gone.
void TService::ReportEnd() { Report(ServiceState::StopPending, 0); }

}  // namespace platform
