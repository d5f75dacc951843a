#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/cancellation.h"
#include "platform/service_application.h"
#include "platform/service_host.h"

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

// The program's path as it was started, when that was an absolute path to this
// program: a link in the service's folder is then the registered path and the
// folder stays where the link is. Otherwise the program file's own path.
std::string service_host::ExecutablePath(const std::string& invoked) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot find the program's own path: " + ec.message());
  std::filesystem::path given(invoked);
  if (given.is_absolute() && std::filesystem::equivalent(given, path, ec) && !ec) {
    return given.lexically_normal().string();
  }
  return path.string();
}

// The service manager of this platform layer restarts nothing: an installed
// package's systemd unit does.
std::string service_host::SetUpRecovery(const std::string&) { return {}; }

const char* service_host::ForegroundStopKeys() { return "SIGTERM or Ctrl-C"; }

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
    file.Write(record);
  } catch (const std::exception& e) {
    LogMessage(std::string("Cannot report the service status: ") + e.what());
  }
}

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

  {
    // One process per service: a second one started by hand must not take over.
    ServiceStatusFile file(name_);
    ServiceStatusFile::Lock lock(file);
    auto record = file.Read();
    if (record && EffectiveStatus(*record).state != ServiceState::Stopped &&
        record->process.pid != getpid()) {
      std::fprintf(stderr, "%s\n", WindowsErrorMessage(kErrorServiceAlreadyRunning).c_str());
      return 1;
    }
  }
  Report(ServiceState::StartPending, 0);

  std::thread watcher([this] { WatchSignals(); });
  std::thread worker([this] { ServiceThread(); });
  main_loop_->Run();
  worker.join();
  OnControlSignal(0);
  watcher.join();
  ReportEnd();
  MessageLoop::SetExceptionHandler({});
  return win32_exit_code_.load() == 0 ? 0 : 1;
}

void TService::WatchSignals() {
  while (true) {
    char byte = 0;
    ssize_t n = read(g_signal_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    if (byte == SIGUSR1 || byte == SIGUSR2) {
      RequestPause(byte == SIGUSR1);
      continue;
    }
    DeliverStop();
  }
}

// The status file already says stop pending, and a waiter sees progress when the
// process ends.
void TService::ReportStopProgress() {}

// The last word; the manager calls the service stopped once the process is gone.
void TService::ReportEnd() { Report(ServiceState::StopPending, 0); }

}  // namespace platform
