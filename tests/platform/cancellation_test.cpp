#include "platform/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

class CancellationTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::Cancellation::Reset(); }
};

TEST_F(CancellationTest, ASubscriberIsToldOfTheStopAndEndsItsOwnWait) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  platform::Cancellation::Subscription subscription([&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  });
  std::thread requester([] {
    std::this_thread::sleep_for(50ms);
    platform::Cancellation::Request();
  });
  bool told = false;
  {
    // One wait, with no deadline of its own short enough to look for the stop.
    std::unique_lock lock(mutex);
    told = changed.wait_for(lock, 30s, [&] { return stop; });
  }
  requester.join();
  EXPECT_TRUE(told);
  EXPECT_TRUE(platform::Cancellation::Requested());
}

TEST_F(CancellationTest, AnEndedSubscriptionIsNotCalledAndOthersStillAre) {
  std::atomic<int> ended_calls{0};
  std::atomic<int> live_calls{0};
  platform::Cancellation::Subscription live([&] { ++live_calls; });
  {
    platform::Cancellation::Subscription ended([&] { ++ended_calls; });
  }
  platform::Cancellation::Request();
  EXPECT_EQ(ended_calls, 0);
  EXPECT_EQ(live_calls, 1);
}

}  // namespace
