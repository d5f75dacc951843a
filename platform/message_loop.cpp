#include "platform/message_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace platform {
namespace {

std::mutex handler_mutex;
MessageLoop::ExceptionHandler& GlobalHandler() {
  static MessageLoop::ExceptionHandler handler;
  return handler;
}

thread_local std::shared_ptr<MessageLoop> current_loop;

}  // namespace

struct MessageLoop::Impl {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      boost::asio::make_work_guard(io)};
};

MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()), thread_(std::this_thread::get_id()) {}

MessageLoop::~MessageLoop() = default;

MessageLoop& MessageLoop::Current() {
  if (!current_loop) current_loop = std::shared_ptr<MessageLoop>(new MessageLoop());
  return *current_loop;
}

boost::asio::io_context& MessageLoop::Context() { return impl_->io; }

void MessageLoop::Run() {
  while (!quit_.load()) {
    if (impl_->io.stopped()) impl_->io.restart();
    impl_->io.run();
  }
  quit_ = false;
}

void MessageLoop::Quit() {
  quit_ = true;
  impl_->io.stop();
}

void MessageLoop::Post(std::function<void()> task) {
  boost::asio::post(impl_->io, [task = std::move(task)] { Guarded(task); });
}

bool MessageLoop::ProcessMessages() {
  if (impl_->io.stopped()) impl_->io.restart();
  return impl_->io.poll() > 0;
}

bool MessageLoop::WaitAndProcessOne(std::optional<std::chrono::milliseconds> timeout) {
  if (impl_->io.stopped()) impl_->io.restart();
  return (timeout ? impl_->io.run_one_for(*timeout) : impl_->io.run_one()) > 0;
}

void MessageLoop::SetExceptionHandler(ExceptionHandler handler) {
  std::lock_guard lock(handler_mutex);
  GlobalHandler() = std::move(handler);
}

void MessageLoop::HandleException(std::exception_ptr error) {
  ExceptionHandler handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = GlobalHandler();
  }
  try {
    if (handler) {
      handler(error);
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
}

void MessageLoop::Guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

struct TTimer::State {
  explicit State(std::shared_ptr<MessageLoop> owner)
      : loop(std::move(owner)), timer(loop->Context()) {}

  std::shared_ptr<MessageLoop> loop;
  boost::asio::steady_timer timer;
  std::uint32_t interval = 1000;
  bool enabled = true;
  std::function<void()> on_timer;
  std::uint64_t generation = 0;  // a restart makes earlier waits stale
  bool in_handler = false;
  bool missed = false;  // a restart's tick came while the handler still ran
  std::chrono::steady_clock::time_point due;

  bool Active() const { return enabled && interval > 0 && on_timer; }

  void Restart(const std::shared_ptr<State>& self) {
    ++generation;
    timer.cancel();
    if (!Active()) return;
    due = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    Wait(self);
  }

  void Wait(const std::shared_ptr<State>& self) {
    timer.expires_at(due);
    std::weak_ptr<State> weak = self;
    std::uint64_t gen = generation;
    timer.async_wait([weak, gen](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto state = weak.lock()) state->Tick(state, gen);
    });
  }

  void Tick(const std::shared_ptr<State>& self, std::uint64_t gen) {
    if (gen != generation || !Active()) return;
    if (in_handler) {
      // A handler that pumps messages must not see its own timer again.
      missed = true;
      return;
    }
    in_handler = true;
    auto handler = on_timer;
    MessageLoop::Guarded(handler);
    in_handler = false;
    if (!Active()) return;
    auto now = std::chrono::steady_clock::now();
    if (gen == generation) {
      // Like WM_TIMER: ticks that fell due while the handler ran make one tick.
      due += std::chrono::milliseconds(interval);
      if (due < now) due = now;
      Wait(self);
    } else if (missed) {
      missed = false;
      due = now;
      Wait(self);
    }
  }
};

TTimer::TTimer() : state_(std::make_shared<State>(MessageLoop::Current().Shared())) {}

TTimer::~TTimer() {
  ++state_->generation;
  state_->timer.cancel();
}

std::uint32_t TTimer::Interval() const { return state_->interval; }

void TTimer::SetInterval(std::uint32_t milliseconds) {
  if (milliseconds == state_->interval) return;
  state_->interval = milliseconds;
  state_->Restart(state_);
}

bool TTimer::Enabled() const { return state_->enabled; }

void TTimer::SetEnabled(bool enabled) {
  if (enabled == state_->enabled) return;
  state_->enabled = enabled;
  state_->Restart(state_);
}

void TTimer::SetOnTimer(std::function<void()> handler) {
  state_->on_timer = std::move(handler);
  state_->Restart(state_);
}

}  // namespace platform
