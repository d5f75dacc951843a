#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/event_log_posix.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class MessageLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::MessageLoop::SetExceptionHandler({}); }

  // Runs the calling thread's loop for at most `limit`.
  static void RunFor(milliseconds limit) {
    auto& loop = platform::MessageLoop::Current();
    platform::TTimer guard;
    guard.SetInterval(static_cast<std::uint32_t>(limit.count()));
    guard.SetOnTimer([&] { loop.Quit(); });
    loop.Run();
  }

  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(MessageLoopTest, TimerFiresOnTheThreadThatCreatedIt) {
  std::vector<std::thread::id> seen;
  std::thread::id owner;
  std::thread worker([&] {
    owner = std::this_thread::get_id();
    auto& loop = platform::MessageLoop::Current();
    platform::TTimer timer;
    timer.SetInterval(10);
    timer.SetOnTimer([&] {
      seen.push_back(std::this_thread::get_id());
      if (seen.size() == 3) loop.Quit();
    });
    loop.Run();
  });
  // The main thread runs no loop of its own, so a tick here would be a fault.
  worker.join();
  ASSERT_EQ(seen.size(), 3u);
  for (auto id : seen) {
    EXPECT_EQ(id, owner);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(MessageLoopTest, HandlerLongerThanIntervalGetsOneTickAtATime) {
  auto& loop = platform::MessageLoop::Current();
  platform::TTimer timer;
  int depth = 0;
  int max_depth = 0;
  int ticks = 0;
  std::vector<Clock::time_point> ends;
  timer.SetInterval(10);
  timer.SetOnTimer([&] {
    max_depth = std::max(max_depth, ++depth);
    ++ticks;
    // Pumping messages inside the handler must not bring the same timer back.
    auto until = Clock::now() + milliseconds(40);
    while (Clock::now() < until) loop.ProcessMessages();
    --depth;
    ends.push_back(Clock::now());
    if (ticks == 4) loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(ticks, 4);
  // Missed ticks do not pile up into a burst: each tick starts after the last ended.
  for (std::size_t i = 1; i < ends.size(); ++i) {
    EXPECT_GE(ends[i] - ends[i - 1], milliseconds(40));
  }
}

TEST_F(MessageLoopTest, DisableAndEnableRestartsTheInterval) {
  struct Case {
    const char* name;
    void (*change)(platform::TTimer&);
    std::uint32_t interval_after;
  };
  const Case cases[] = {
      {"disable then enable",
       [](platform::TTimer& t) {
         t.SetEnabled(false);
         t.SetEnabled(true);
       },
       80},
      {"new interval", [](platform::TTimer& t) { t.SetInterval(90); }, 90},
      {"disable, new interval, enable",
       [](platform::TTimer& t) {
         t.SetEnabled(false);
         t.SetInterval(70);
         t.SetEnabled(true);
       },
       70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& loop = platform::MessageLoop::Current();
    platform::TTimer timer;
    Clock::time_point fired{};
    timer.SetInterval(80);
    timer.SetOnTimer([&] {
      fired = Clock::now();
      loop.Quit();
    });
    // Change the timer part-way through its first interval.
    platform::TTimer changer;
    Clock::time_point changed{};
    changer.SetInterval(40);
    changer.SetOnTimer([&] {
      changer.SetEnabled(false);
      changed = Clock::now();
      c.change(timer);
    });
    loop.Run();
    ASSERT_NE(changed, Clock::time_point{});
    EXPECT_GE(fired - changed, milliseconds(c.interval_after));
  }
}

TEST_F(MessageLoopTest, DisabledTimerDoesNotFire) {
  platform::TTimer timer;
  int ticks = 0;
  timer.SetInterval(10);
  timer.SetOnTimer([&] { ++ticks; });
  timer.SetEnabled(false);
  RunFor(milliseconds(60));
  EXPECT_EQ(ticks, 0);
  timer.SetEnabled(true);
  RunFor(milliseconds(60));
  EXPECT_GT(ticks, 0);
}

TEST_F(MessageLoopTest, ExceptionInHandlerGoesToTheExceptionHandlerAndLoopGoesOn) {
  std::vector<std::string> caught;
  platform::MessageLoop::SetExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      caught.push_back(e.what());
      platform::WriteEventLog(platform::EventLevel::Error, "TimerTest", e.what());
    }
  });
  auto& loop = platform::MessageLoop::Current();
  platform::TTimer timer;
  int ticks = 0;
  timer.SetInterval(10);
  timer.SetOnTimer([&] {
    ++ticks;
    if (ticks == 3) loop.Quit();
    if (ticks == 1) throw std::runtime_error("tick failed");
  });
  loop.Post([] { throw std::runtime_error("task failed"); });
  loop.Run();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(caught, (std::vector<std::string>{"task failed", "tick failed"}));
  auto log = kivra_test::ReadFile(platform::EventLogFile());
  EXPECT_NE(log.find(" Error TimerTest tick failed\n"), std::string::npos) << log;
}

TEST_F(MessageLoopTest, PostAndQuitFromAnotherThread) {
  auto& loop = platform::MessageLoop::Current();
  std::thread::id ran_on;
  std::thread other([&] {
    loop.Post([&] { ran_on = std::this_thread::get_id(); });
    std::this_thread::sleep_for(milliseconds(20));
    loop.Quit();
  });
  loop.Run();
  other.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(MessageLoopTest, HandlerMayDestroyItsOwnTimer) {
  auto& loop = platform::MessageLoop::Current();
  auto timer = std::make_unique<platform::TTimer>();
  int ticks = 0;
  timer->SetInterval(10);
  timer->SetOnTimer([&] {
    ++ticks;
    timer.reset();
  });
  RunFor(milliseconds(60));
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(timer, nullptr);
  (void)loop;
}

}  // namespace
