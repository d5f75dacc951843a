#include "platform/service_application.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/system_dir.h"
#include "platform/text.h"

namespace platform {
namespace {

std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

// The program's path as it was started, when that was an absolute path to this
// program: a link in the service's folder is then the registered path and the
// folder stays where the link is. Otherwise the program file's own path.
std::string ExecutablePath(const std::string& invoked) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot find the program's own path: " + ec.message());
  std::filesystem::path given(invoked);
  if (given.is_absolute() && std::filesystem::equivalent(given, path, ec) && !ec) {
    return given.lexically_normal().string();
  }
  return path.string();
}

bool IsPending(ServiceState state) {
  return state == ServiceState::StartPending || state == ServiceState::StopPending ||
         state == ServiceState::ContinuePending || state == ServiceState::PausePending;
}

}  // namespace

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
  Create();
  auto switches = ParseServiceSwitches(argc, argv);
  if (argc > 0) invoked_path_ = argv[0];
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : name_;
  if (switches.help) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  if (!switches.unknown.empty()) {
    std::fprintf(stderr, "ERROR: unknown switch \"%s\"\n\n%s", switches.unknown.c_str(),
                 UsageText(program).c_str());
    return 2;
  }
  try {
    RunAsSystemDirOwner();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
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
         " --help\n\n"
         "  INSTALL    register the service " +
         name_ +
         " with the service manager\n"
         "             (automatic start), from this program's path\n"
         "  UNINSTALL  remove the registration\n"
         "  SILENT     without the confirmation line\n\n"
         "The switches may also be written /INSTALL or -install, in any case.\n"
         "Without a switch the program runs as the service in the foreground until\n"
         "SIGTERM or Ctrl-C; \"sc start " +
         name_ + "\" starts it in the background.\n";
}

void TService::LogMessage(const std::string& message, EventLevel level) const {
  WriteEventLog(level, name_, message);
}

int TService::Install(bool silent) {
  std::string shown = display_name_.empty() ? name_ : display_name_;
  try {
    ServiceManager manager;
    manager.Create(name_, shown, "\"" + ExecutablePath(invoked_path_) + "\"", start_type_);
    AfterInstall();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Service \"%s\" failed to install with error: \"%s\"\n", shown.c_str(),
                 e.what());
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
    AfterUninstall();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Service \"%s\" failed to uninstall with error: \"%s\"\n", shown.c_str(),
                 e.what());
    return 1;
  }
  if (!silent) std::printf("Service uninstalled successfully\n");
  return 0;
}

void TService::Report(ServiceState state, std::uint32_t controls) {
  try {
    ServiceStatusFile file(name_);
    ServiceStatusFile::Lock lock(file);
    auto previous = file.Read();
    StoredServiceStatus record;
    record.status.state = state;
    record.status.controls_accepted = controls;
    record.status.win32_exit_code = win32_exit_code_.load();
    if (IsPending(state)) {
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
      [this](std::exception_ptr error) { LogMessage(ExceptionText(error)); });
  signal(SIGPIPE, SIG_IGN);
  boost::asio::signal_set signals(main_loop_->Context(), SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        RequestStop();
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);

  {
    // One process per service: a second one started by hand must not take over.
    ServiceStatusFile file(name_);
    ServiceStatusFile::Lock lock(file);
    auto record = file.Read();
    if (record && EffectiveStatus(*record).state != ServiceState::Stopped &&
        record->process.pid != getpid()) {
      std::fprintf(stderr, "%s\n", WindowsErrorMessage(ERROR_SERVICE_ALREADY_RUNNING).c_str());
      return 1;
    }
  }
  Report(ServiceState::StartPending, 0);

  std::thread worker([this] { ServiceThread(); });
  main_loop_->Run();
  worker.join();
  signals.cancel();
  // The last word; the manager calls the service stopped once the process is gone.
  Report(ServiceState::StopPending, 0);
  MessageLoop::SetExceptionHandler({});
  return win32_exit_code_.load() == 0 ? 0 : 1;
}

void TService::ServiceThread() {
  bool stop_first = false;
  {
    std::lock_guard lock(mutex_);
    service_loop_ = MessageLoop::Current().Shared();
    service_thread_id_ = std::this_thread::get_id();
    stop_first = stop_requested_;
    if (!stop_first) Report(ServiceState::Running, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  }
  if (stop_first) service_loop_->Post([this] { HandleStopControl(); });
  try {
    Execute();
  } catch (const std::exception& e) {
    LogMessage(std::string("Service failed on execute: ") + e.what());
    win32_exit_code_ = ERROR_EXCEPTION_IN_SERVICE;
  } catch (...) {
    LogMessage("Service failed on execute: Unknown exception");
    win32_exit_code_ = ERROR_EXCEPTION_IN_SERVICE;
  }
  terminated_ = true;
  Report(ServiceState::StopPending, 0);
  main_loop_->Quit();
}

void TService::RequestStop() {
  std::lock_guard lock(mutex_);
  if (stop_requested_ || terminated_) return;
  stop_requested_ = true;
  Report(ServiceState::StopPending, 0);
  if (service_loop_) service_loop_->Post([this] { HandleStopControl(); });
}

void TService::HandleStopControl() {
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
  Report(ServiceState::Running, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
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
