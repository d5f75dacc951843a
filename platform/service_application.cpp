#include "platform/service_application.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/cancellation.h"
#include "platform/console.h"
#include "platform/service_host.h"
#include "platform/system_dir.h"
#include "platform/text.h"
#include "platform/version.h"

namespace platform {

std::string service_host::ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

ServiceSwitches ParseServiceSwitches(int argc, char** argv) {
  ServiceSwitches found;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "/" and "-" as the Windows framework takes them; the bare word too, as
    // administrators type it.
    std::string word =
        AsciiUpper(!arg.empty() && (arg[0] == '/' || arg[0] == '-') ? arg.substr(1) : arg);
    if (word == "INSTALL") {
      found.install = true;
    } else if (word == "UNINSTALL") {
      found.uninstall = true;
    } else if (word == "SILENT") {
      found.silent = true;
    } else if (word == "?" || word == "H" || word == "-HELP" || word == "HELP") {
      found.help = true;
    } else if (found.unknown.empty()) {
      found.unknown = arg;
    }
  }
  return found;
}

TService::TService() = default;
TService::~TService() = default;

void TService::Create() {
  if (created_) return;
  created_ = true;
  OnCreate();
}

int TService::Run(int argc, char** argv) {
  UseConsoleText();
  Create();
  auto switches = ParseServiceSwitches(argc, argv);
  if (argc > 0) invoked_path_ = argv[0];
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : name_;
  if (switches.help) {
    WriteText(stdout, UsageText(program));
    return 0;
  }
  if (AsksForVersion(argc, argv)) return PrintVersion(program.c_str());
  if (!switches.unknown.empty()) {
    WriteText(stderr,
              "ERROR: unknown switch \"" + switches.unknown + "\"\n\n" + UsageText(program));
    return 2;
  }
  try {
    RunAsSystemDirOwner();
  } catch (const std::exception& e) {
    WriteText(stderr, std::string(e.what()) + "\n");
    return 1;
  }
  if (switches.install) return Install(switches.silent);
  if (switches.uninstall) return Uninstall(switches.silent);
  return RunAsService();
}

std::string TService::UsageText(const std::string& program) const {
  return "usage: " + program +
         " [INSTALL | UNINSTALL] [SILENT]\n"
         "       " +
         program +
         " --help | --version\n\n"
         "  INSTALL    register the service " +
         name_ +
         " with the service manager\n"
         "             (automatic start), from this program's path\n"
         "  UNINSTALL  remove the registration\n"
         "  SILENT     without the confirmation line\n\n"
         "The switches may also be written /INSTALL or -install, in any case.\n"
         "Without a switch the program runs as the service in the foreground until\n" +
         std::string(service_host::ForegroundStopKeys()) + "; \"" + service_host::ServiceTool() +
         " start " + name_ + "\" starts it in the background.\n";
}

void TService::LogMessage(const std::string& message, EventLevel level) const {
  WriteEventLog(level, name_, message);
}

int TService::Install(bool silent) {
  std::string shown = display_name_.empty() ? name_ : display_name_;
  try {
    ServiceManager manager;
    std::string program = service_host::ExecutablePath(invoked_path_);
    BeforeInstall();
    manager.Create(name_, shown, "\"" + program + "\"", start_type_);
    // Installed all the same: a service without recovery still runs.
    std::string recovery = service_host::SetUpRecovery(name_);
    if (!recovery.empty()) {
      WriteText(stderr, "Warning: no restart after a failure is set: " + recovery + "\n");
    }
    InstallEventSource(name_, program);
    AfterInstall();
  } catch (const std::exception& e) {
    WriteText(stderr,
              "Service \"" + shown + "\" failed to install with error: \"" + e.what() + "\"\n");
    return 1;
  }
  if (!silent) std::printf("Service installed successfully\n");
  return 0;
}

int TService::Uninstall(bool silent) {
  std::string shown = display_name_.empty() ? name_ : display_name_;
  try {
    ServiceManager manager;
    manager.Delete(name_);
    UninstallEventSource(name_);
    AfterUninstall();
  } catch (const std::exception& e) {
    WriteText(stderr,
              "Service \"" + shown + "\" failed to uninstall with error: \"" + e.what() + "\"\n");
    return 1;
  }
  if (!silent) std::printf("Service uninstalled successfully\n");
  return 0;
}

void TService::ServiceThread() {
  bool stop_first = false;
  {
    std::lock_guard lock(mutex_);
    service_loop_ = MessageLoop::Current().Shared();
    service_thread_id_ = std::this_thread::get_id();
    stop_first = stop_requested_;
    if (!stop_first) Report(ServiceState::Running, AcceptedControls());
  }
  if (stop_first) service_loop_->Post([this] { HandleStopControl(); });
  try {
    Execute();
  } catch (const std::exception& e) {
    LogMessage(std::string("Service failed on execute: ") + e.what());
    win32_exit_code_ = kErrorExceptionInService;
  } catch (...) {
    LogMessage("Service failed on execute: Unknown exception");
    win32_exit_code_ = kErrorExceptionInService;
  }
  terminated_ = true;
  Report(ServiceState::StopPending, 0);
  main_loop_->Quit();
}

std::uint32_t TService::AcceptedControls() const {
  return kServiceAcceptStop | kServiceAcceptShutdown |
         (allow_pause_ ? kServiceAcceptPauseContinue : 0);
}

void TService::DeliverStop() {
  RequestStop();
  // Whatever the two threads are doing, their waits end now.
  Cancellation::Request();
  auto now = std::chrono::steady_clock::now();
  auto deadline = now + kStopGrace;
  auto progress = now;
  while (!stop_handled_.load() && now < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = std::chrono::steady_clock::now();
    if (now - progress >= std::chrono::milliseconds(500)) {
      ReportStopProgress();
      progress = now;
    }
  }
  if (!stop_handled_.load()) {
    // The service thread is stuck: the stop handler runs here and the process ends.
    HandleStopControl();
    if (terminated_) {
      ReportEnd();
      std::_Exit(win32_exit_code_.load() == 0 ? 0 : 1);
    }
  }
}

void TService::EndProcess(int exit_code) {
  ReportEnd();
  std::_Exit(exit_code);
}

void TService::RequestStop() {
  std::lock_guard lock(mutex_);
  if (stop_requested_ || terminated_) return;
  stop_requested_ = true;
  stop_handled_ = false;
  Report(ServiceState::StopPending, 0);
  if (service_loop_) service_loop_->Post([this] { HandleStopControl(); });
}

void TService::RequestPause(bool pause) {
  std::lock_guard lock(mutex_);
  if (!allow_pause_ || stop_requested_ || terminated_ || !service_loop_) return;
  pause_requested_ = pause;
  Report(pause ? ServiceState::PausePending : ServiceState::ContinuePending, AcceptedControls());
  service_loop_->Post([this, pause] { HandlePauseControl(pause); });
}

void TService::HandlePauseControl(bool pause) {
  bool done = true;
  try {
    if (pause) {
      OnPause(done);
    } else {
      OnContinue(done);
    }
  } catch (const std::exception& e) {
    LogMessage(std::string("Service failed on ") + (pause ? "pause: " : "continue: ") + e.what());
    done = false;
  }
  std::lock_guard lock(mutex_);
  if (stop_requested_ || terminated_) return;
  if (done) paused_ = pause;
  // Refused, and no newer control since: the request stands no more.
  if (!done && pause_requested_ == pause) pause_requested_ = paused_.load();
  Report(paused_ ? ServiceState::Paused : ServiceState::Running, AcceptedControls());
}

void TService::HandleStopControl() {
  if (stop_handled_.exchange(true)) return;
  bool stopped = true;
  try {
    OnStop(stopped);
  } catch (const std::exception& e) {
    LogMessage(std::string("Service failed on stop: ") + e.what());
  } catch (...) {
    LogMessage("Service failed on stop: Unknown exception");
  }
  if (stopped) {
    terminated_ = true;
    return;
  }
  std::lock_guard lock(mutex_);
  stop_requested_ = false;
  Cancellation::Reset();
  Report(paused_ ? ServiceState::Paused : ServiceState::Running, AcceptedControls());
}

void TService::Execute() {
  while (!Terminated()) ProcessRequests(true);
}

void TService::ProcessRequests(bool wait) {
  std::shared_ptr<MessageLoop> loop;
  {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != service_thread_id_) {
      throw std::logic_error("ProcessRequests belongs to the service thread");
    }
    loop = service_loop_;
  }
  if (wait) {
    if (!Terminated()) loop->WaitAndProcessOne();
  } else {
    loop->ProcessMessages();
  }
}

}  // namespace platform
