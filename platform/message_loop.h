#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace platform {

// The message queue of one thread, as Windows gives every thread one. The
// first call of Current() in a thread creates that thread's loop. Post and
// Quit may be called from any thread; everything else from the owning thread.
class MessageLoop : public std::enable_shared_from_this<MessageLoop> {
 public:
  using ExceptionHandler = std::function<void(std::exception_ptr)>;

  static MessageLoop& Current();
  std::shared_ptr<MessageLoop> Shared() { return shared_from_this(); }

  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Processes messages until Quit(); returns at once when Quit() came first.
  void Run();
  void Quit();
  bool QuitRequested() const { return quit_.load(); }

  // Queues `task` to run in the owning thread.
  void Post(std::function<void()> task);

  // Runs the messages that are ready without waiting; true when any ran.
  bool ProcessMessages();
  // Waits for one message (at most `timeout` when given) and runs it; false
  // when none came.
  bool WaitAndProcessOne(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  std::thread::id Thread() const { return thread_; }
  boost::asio::io_context& Context();

  // The application exception handler: what escapes a posted task or a timer
  // handler goes here and the loop goes on. Without one, the message goes to
  // standard error.
  static void SetExceptionHandler(ExceptionHandler handler);
  static void HandleException(std::exception_ptr error);

  // Calls `task`, passing anything it throws to the exception handler.
  static void Guarded(const std::function<void()>& task);

 private:
  MessageLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread::id thread_;
  std::atomic<bool> quit_{false};
};

// A message timer: OnTimer runs in the thread that created the timer, one tick
// at a time. It runs while Enabled, Interval > 0 and OnTimer is set; changing
// any of the three starts the interval again. Use it from its own thread only.
class TTimer {
 public:
  TTimer();
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  std::uint32_t Interval() const;
  void SetInterval(std::uint32_t milliseconds);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  void SetOnTimer(std::function<void()> handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
