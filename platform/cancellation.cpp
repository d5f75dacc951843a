#include "platform/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace platform {
namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::condition_variable g_changed;
// Held while the callbacks run: a subscription ends only after its callback returned.
std::mutex g_subscribers_mutex;
std::map<std::uint64_t, std::function<void()>> g_subscribers;
std::uint64_t g_next_id = 0;

}  // namespace

void Cancellation::Request() {
  {
    std::lock_guard lock(g_mutex);
    g_requested = true;
  }
  g_changed.notify_all();
  std::lock_guard lock(g_subscribers_mutex);
  for (auto& [id, wake] : g_subscribers) wake();
}

Cancellation::Subscription::Subscription(std::function<void()> wake) {
  std::lock_guard lock(g_subscribers_mutex);
  id_ = ++g_next_id;
  g_subscribers.emplace(id_, std::move(wake));
}

Cancellation::Subscription::~Subscription() {
  if (id_ == 0) return;
  std::lock_guard lock(g_subscribers_mutex);
  g_subscribers.erase(id_);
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
