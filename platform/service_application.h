#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "platform/message_loop.h"
#include "platform/service_manager.h"

namespace platform {

// The service module and service application of one program. Run() handles
// the command line: INSTALL or UNINSTALL (bare, or with "/" or "-", in any case),
// each optionally with /SILENT, register or remove the service; without them
// the program runs as the service: the main thread runs its message loop, a
// service thread runs Execute(), status is reported to the service manager, and
// SIGTERM (or Ctrl-C in a terminal) is the stop control. On Windows the service
// control dispatcher delivers the controls; run from a console, the program
// runs in the foreground with Ctrl-C and Ctrl-Break as the stop control.
class TService {
 public:
  TService();
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& DisplayName() const { return display_name_; }
  void SetDisplayName(const std::string& name) { display_name_ = name; }
  StartType GetStartType() const { return start_type_; }
  void SetStartType(StartType type) { start_type_ = type; }
  // Reported with every pending state; the manager waits this long for progress.
  std::uint32_t WaitHint() const { return wait_hint_; }
  void SetWaitHint(std::uint32_t milliseconds) { wait_hint_ = milliseconds; }
  // The pause and continue controls are accepted only when allowed.
  bool AllowPause() const { return allow_pause_; }
  void SetAllowPause(bool allow) { allow_pause_ = allow; }
  // Reported as WIN32_EXIT_CODE when the service stops.
  void SetWin32ErrCode(std::uint32_t code) { win32_exit_code_ = code; }

  // Runs OnCreate once; Run() calls it when the program has not.
  void Create();
  // Returns the process exit code.
  int Run(int argc, char** argv);

  // True once the service has been told to stop.
  bool Terminated() const { return terminated_.load(); }
  bool Paused() const { return paused_.load(); }
  // True from the moment a pause control arrives until a continue control
  // does, also while the service thread is still busy: work in hand there
  // can end early for it.
  bool PauseRequested() const { return pause_requested_.load(); }
  // In the service thread: processes its messages (controls, timers); with
  // `wait`, waits for at least one.
  void ProcessRequests(bool wait);

  // The command line's help, naming `program` as typed.
  std::string UsageText(const std::string& program) const;

  // An entry in the Application event log with this service as its source.
  void LogMessage(const std::string& message, EventLevel level = EventLevel::Error) const;

 protected:
  virtual void OnCreate() {}
  // Runs before the service is registered: a failure leaves nothing registered.
  virtual void BeforeInstall() {}
  virtual void AfterInstall() {}
  virtual void AfterUninstall() {}
  // Runs in the service thread; by default processes requests until terminated.
  virtual void Execute();
  // Runs in the service thread when the stop control arrives; leaving
  // `stopped` true lets the service stop.
  virtual void OnStop(bool& stopped) { stopped = true; }
  // Run in the service thread for the pause and continue controls; leaving
  // the flag true lets the service change state.
  virtual void OnPause(bool& paused) { paused = true; }
  virtual void OnContinue(bool& continued) { continued = true; }

  // Ends the process at once, from a handler such as OnStop, once the service
  // manager has been told the service stopped: Windows' manager does not take
  // a process that ends without saying so for a stop (Wine's leaves it stop
  // pending for ever, Windows' counts a crash).
  [[noreturn]] void EndProcess(int exit_code);

  // How long a stop may wait for the service thread before the stop handler
  // runs without it: a stop always ends the process promptly.
  static constexpr std::chrono::milliseconds kStopGrace{2000};

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  int RunAsService();
  void ServiceThread();
  void RequestStop();
  void HandleStopControl();
  void RequestPause(bool pause);
  void HandlePauseControl(bool pause);
  // What a stop control does in the thread that receives the controls: the
  // service thread gets kStopGrace to stop before the handler runs without it.
  void DeliverStop();
  std::uint32_t AcceptedControls() const;

  // Each system's side, in a file of its own.
  struct SystemSide;
  void Report(ServiceState state, std::uint32_t controls);
  void ReportStopProgress();  // while DeliverStop waits
  void ReportEnd();           // the last report before the process ends

  std::string name_;
  std::string display_name_;
  std::string invoked_path_;  // argv[0]
  StartType start_type_ = StartType::Auto;
  std::uint32_t wait_hint_ = 2000;
  std::atomic<std::uint32_t> win32_exit_code_{0};
  bool created_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> pause_requested_{false};
  std::atomic<bool> stop_handled_{false};
  bool allow_pause_ = false;

  std::mutex mutex_;  // guards the fields below
  std::shared_ptr<MessageLoop> service_loop_;
  bool stop_requested_ = false;
  std::thread::id service_thread_id_;
  std::shared_ptr<MessageLoop> main_loop_;
};

// Recognises the service application's switches in argv[1..].
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool help = false;    // /?, -h, --help
  std::string unknown;  // the first word that is none of these; the program refuses to run
};
ServiceSwitches ParseServiceSwitches(int argc, char** argv);

}  // namespace platform
