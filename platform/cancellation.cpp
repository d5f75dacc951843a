#include "platform/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::condition_variable g_changed;

}  // namespace

void Cancellation::Request() {
  {
    std::lock_guard lock(g_mutex);
    g_requested = true;
  }
  g_changed.notify_all();
}

bool Cancellation::Requested() { return g_requested.load(); }

bool Cancellation::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [] { return g_requested.load(); });
}

void Cancellation::ThrowIfRequested() {
  if (Requested()) throw CancelledError();
}

void Cancellation::Reset() {
  std::lock_guard lock(g_mutex);
  g_requested = false;
}

}  // namespace platform
