#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace platform {

// The process-wide stop request. Once asked for, every long wait and every
// transfer of the process ends early, whatever thread it runs in, so that a
// stop is prompt even in the middle of a cycle.
class Cancellation {
 public:
  static void Request();
  static bool Requested();
  // Sleeps at most `timeout`; true when a stop was asked for before or during it.
  static bool WaitFor(std::chrono::milliseconds timeout);
  // Raises CancelledError once a stop was asked for.
  static void ThrowIfRequested();
  // For tests that ask for a stop and go on in the same process.
  static void Reset();

  // Calls `wake` when a stop is asked for, for as long as it lives, so that a
  // wait on a condition of its own ends at the stop without looking for it
  // again and again. `wake` runs on the requesting thread and must not block.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::function<void()> wake);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    std::uint64_t id_ = 0;
  };
};

class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("Stopped by a stop request") {}
};

}  // namespace platform
