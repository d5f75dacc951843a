// The real service left alone: an outage of Biostar2 at its start is caught
// up with soon after, and a stop in the middle of a run ends it as one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api_client/Json.h"
#include "child_process.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using kivra_e2e::kService;
using kivra_e2e::ServiceE2ETest;
using kivra_test::BinPath;
using kivra_test::ReadFile;
using kivra_test::WaitUntil;

// User `i` with the plate "P<i>", as the simulator takes it.
std::string PlatedUser(int i) {
  return R"({"user_id":")" + std::to_string(i) + R"(","name":"U)" + std::to_string(i) +
         R"(","custom_fields":{"Plate":"P)" + std::to_string(i) + R"("}})";
}

// A seed of users 1 to `count`, each with its plate.
std::string PlatedUsersSeed(int count) {
  std::string users;
  for (int i = 1; i <= count; ++i) users += (i == 1 ? "" : ",") + PlatedUser(i);
  return R"({"users":[)" + users + "]}";
}

// Every read of a user answers after `delay_ms`, so that a run lasts a while.
void SlowUserReads(kivra_test::BiostarSim& sim, int delay_ms) {
  kivra_test::BiostarFault slow;
  slow.count = 1000000;
  slow.delay_ms = delay_ms;
  slow.method = "GET";
  slow.path_contains = "users/";
  sim.InjectFault(slow);
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class UnattendedE2ETest : public ServiceE2ETest {
 protected:
  api_client::JsonValue StatusJson() {
    return api_client::ParseJson(ReadFile(site_ / "status.json"));
  }
  // The next slot hours away: one run a day, three hours from now.
  void ScheduleHoursAway() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    int start = (tm.tm_hour * 60 + tm.tm_min + 180) % 1440;
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-start-time", start);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-repetitions", 1440);
  }
};

TEST_F(UnattendedE2ETest, RefusedLoginsAtTheStartAreCaughtUpWithOnceBiostar2AcceptsThem) {
  kivra_test::BiostarSim sim(R"({"cards":[{"id":"12","card_id":"65198"}],"users":[
    {"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"1234ABC"},"cards":[{"id":"12"}]}]})");
  kivra_test::CameraSim camera;
  Configure(sim);
  ScheduleHoursAway();
  AddCamera(camera, "127.0.0.1");
  kivra_test::BiostarFault refused;
  refused.count = 1000000;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"101","message":"Failed to login"}})";
  refused.path_contains = "login";
  sim.InjectFault(refused);
  Install();
  // The service's own timings, not the shortened ones of the other tests.
  auto start = kivra_test::Run({BinPath("sc"), "start", kService});
  ASSERT_EQ(start.exit_code, 0) << start.output;

  // The first run at 10 s fails, and is tried again 10 s later.
  ASSERT_TRUE(WaitForLog("--> ERROR: TimerRefreshWhitelist: Invalid Login", 2, 40s)) << Log();
  sim.PutUser(R"({"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"5555XYZ"},)"
              R"("cards":[{"id":"12"}]})");
  sim.ClearFaults();
  const auto accepted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto loads = camera.Loaded();
        return !loads.empty() && loads.back().bytes.find("5555XYZ,65198") != std::string::npos;
      },
      60s, 100ms))
      << Log();
  auto took = std::chrono::steady_clock::now() - accepted;
  RecordProperty(
      "catch_up_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 60s);
  EXPECT_FALSE(StatusJson().FindValue("synchronisation.failed")->kind() ==
               api_client::JsonValue::Kind::True)
      << ReadFile(site_ / "status.json");
  Stop();
}

TEST_F(UnattendedE2ETest, StopInTheMiddleOfARunEndsItAsOne) {
  kivra_test::BiostarSim sim(PlatedUsersSeed(200));
  Configure(sim);
  // Each user's read takes a while: the run lasts some seconds.
  SlowUserReads(sim, 40);
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("-> Assigned Card: ", 20)) << Log();

  const auto asked = std::chrono::steady_clock::now();
  auto stop = Sc({"stop", kService});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  ASSERT_TRUE(WaitUntil([&] { return IsStopped(); }, 5s)) << State();
  auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty(
      "stop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 5s);

  std::string log = Log();
  EXPECT_EQ(Occurrences(log, "Stop requested: run (1) ended after "), 1) << log;
  EXPECT_NE(log.find(" of 200 users"), std::string::npos) << log;
  EXPECT_EQ(log.find("Callback aborted"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR User"), std::string::npos) << log;
  EXPECT_EQ(log.find("--> ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("not assigned"), std::string::npos) << log;
  EXPECT_NE(log.find("Service Stopped"), std::string::npos) << log;
  auto status = StatusJson();
  EXPECT_EQ(status.FindValue("synchronisation.stopped")->kind(), api_client::JsonValue::Kind::True);
  EXPECT_EQ(status.FindValue("synchronisation.failed")->kind(), api_client::JsonValue::Kind::False);
  EXPECT_EQ(status.FindValue("synchronisation.errors")->Text(), "0");

  // The next start looks at every user again: each holds one card of its number.
  sim.ClearFaults();
  Start();
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=200 / ERRORS=0")) << Log();
  Stop();
  for (int i = 1; i <= 200; ++i) {
    EXPECT_EQ(sim.CardNumbersOf(std::to_string(i)).size(), 1u) << "user " << i;
  }
}

TEST_F(UnattendedE2ETest, TheFollowerAndAScheduledRunOnTheSameUserMakeOneCard) {
  kivra_test::BiostarSim sim(PlatedUsersSeed(30));
  Configure(sim);
  SlowUserReads(sim, 100);
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("Event-sync: connected")) << Log();
  ASSERT_TRUE(WaitForLog("START refresh-whitelist: (1)")) << Log();
  // An event for the run's last user while the run is on its first ones.
  sim.InjectEvent(R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":"30"}})");
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=30 / ERRORS=0")) << Log();
  std::this_thread::sleep_for(1s);  // the follower's turn
  Stop();
  EXPECT_EQ(Log().find("ERROR User"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("already exists"), std::string::npos) << Log();
  EXPECT_EQ(sim.CardNumbersOf("30").size(), 1u);
  int posts = 0;
  for (const auto& r : sim.Requests()) posts += r.method == "POST" && r.path == "/api/cards";
  EXPECT_EQ(posts, 30) << "one card per user";
}

TEST_F(UnattendedE2ETest, APauseDuringTheFollowersFullRunLeavesNoUserLineAfterPaused) {
  kivra_test::BiostarSim sim(R"({"users":[]})");
  Configure(sim);
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=0 / ERRORS=0")) << Log();
  ASSERT_TRUE(WaitForLog("Event-sync: connected")) << Log();
  // Sixty users come with their plates, and reading a user takes a while.
  for (int i = 1; i <= 60; ++i) sim.PutUser(PlatedUser(i));
  SlowUserReads(sim, 100);
  // An event that names no user: the follower runs a full synchronisation.
  sim.InjectEvent(R"({"event_type_id":{"code":"9216"}})");
  ASSERT_TRUE(WaitForLog("-> Assigned Card: ", 5)) << Log();

  ASSERT_EQ(Sc({"pause", kService}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] { return State().find("7  PAUSED") != std::string::npos; }, 5s))
      << State();
  const std::size_t at_pause = Messages().size();
  std::this_thread::sleep_for(2s);
  auto m = Messages();
  for (std::size_t i = at_pause; i < m.size(); ++i) {
    EXPECT_EQ(m[i].find("User"), std::string::npos) << "after PAUSED: " << m[i];
  }
  EXPECT_NE(Log().find("Pause requested: run (2) ended after "), std::string::npos) << Log();

  // Continued, it catches up with the users the pause left.
  sim.ClearFaults();
  ASSERT_EQ(Sc({"continue", kService}).exit_code, 0);
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=60 / ERRORS=0")) << Log();
  Stop();
  for (int i = 1; i <= 60; ++i) {
    EXPECT_EQ(sim.CardNumbersOf(std::to_string(i)).size(), 1u) << "user " << i;
  }
}

TEST_F(UnattendedE2ETest, APauseDuringAScheduledRunIsHeldBetweenUsersAndCaughtUpWithOnce) {
  kivra_test::BiostarSim sim(PlatedUsersSeed(400));
  Configure(sim);
  // Ten seconds of reads: the pause comes early in the first, scheduled, run.
  SlowUserReads(sim, 100);
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("START refresh-whitelist: (1)")) << Log();
  ASSERT_TRUE(WaitForLog("-> Assigned Card: ", 5)) << Log();

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(Sc({"pause", kService}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] { return State().find("7  PAUSED") != std::string::npos; }, 5s))
      << State();
  auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty(
      "pause_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 3s) << "held between users, not after the run";
  const std::size_t at_pause = Messages().size();
  std::this_thread::sleep_for(2s);
  auto m = Messages();
  for (std::size_t i = at_pause; i < m.size(); ++i) {
    EXPECT_EQ(m[i].find("User"), std::string::npos) << "after PAUSED: " << m[i];
  }
  EXPECT_EQ(Occurrences(Log(), "Pause requested: run (1) ended after "), 1) << Log();
  EXPECT_EQ(Log().find("Modified Users -> OK="), std::string::npos) << Log();

  // Continued: the follower's catch-up serves the users the pause left, and
  // stands for the retry of the run it ended.
  sim.ClearFaults();
  ASSERT_EQ(Sc({"continue", kService}).exit_code, 0);
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=400 / ERRORS=0")) << Log();
  std::this_thread::sleep_for(4s);
  std::string log = Log();
  EXPECT_EQ(Occurrences(log, "START refresh-whitelist: ("), 2) << log;
  EXPECT_EQ(Occurrences(log, "\"Refresh Camera's Whitelist\" done by a run that began meanwhile"),
            1)
      << log;
  Stop();
  for (int i = 1; i <= 400; ++i) {
    EXPECT_EQ(sim.CardNumbersOf(std::to_string(i)).size(), 1u) << "user " << i;
  }
}

TEST_F(UnattendedE2ETest, AnOutageOfBiostar2EndsInOneFullRun) {
  kivra_test::BiostarSim sim(PlatedUsersSeed(3));
  kivra_test::CameraSim camera;
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  // Biostar2 is away when the service starts: the first run and the stream fail, and both retry.
  sim.Kill();
  Start();
  ASSERT_TRUE(WaitForLog("Event-sync: not connected (")) << Log();
  // Back at once after the third failed run: its next retry comes 4 s later.
  ASSERT_TRUE(WaitForLog("--> ERROR: TimerRefreshWhitelist: ", 3, 20s)) << Log();
  sim.Restart();
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=3 / ERRORS=0", 1, 30s)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return !camera.Loaded().empty(); }, 10s)) << Log();
  // Longer than the back-off of either cycle has grown to by now.
  std::this_thread::sleep_for(8s);
  std::string log = Log();
  EXPECT_EQ(Occurrences(log, "START refresh-whitelist: ("), 1) << log;
  EXPECT_NE(log.find("Event-sync: connected"), std::string::npos) << log;
  EXPECT_EQ(camera.Loaded().size(), 1u);
  Stop();
}

// libfaketime moves the service's wall clock as NTP or a resumed machine
// does, and leaves its monotonic clock alone.
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class WallClockE2ETest : public UnattendedE2ETest {
 protected:
  void SetUp() override {
    UnattendedE2ETest::SetUp();
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) old_zone_ = zone;
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
  }
  void TearDown() override {
    UnattendedE2ETest::TearDown();
    if (old_zone_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_zone_.c_str(), 1);
    }
    tzset();
  }
  // The service's wall clock, from now on, runs from this local time in Madrid.
  void SetWall(int y, int mo, int d, int h, int mi, int sec) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    long long offset = static_cast<long long>(std::mktime(&tm)) - std::time(nullptr);
    std::ofstream(offset_file_) << (offset < 0 ? "" : "+") << offset << "\n";
  }
  std::unique_ptr<kivra_test::ChildProcess> RunInTheForeground() {
    // A sanitizer build wants its runtime first; the preloaded library comes first here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan != nullptr ? asan : "");
    asan_options += std::string(asan_options.empty() ? "" : ":") + "verify_asan_link_order=0";
    return std::make_unique<kivra_test::ChildProcess>(
        std::vector<std::string>{exe_.string()}, root_.path() / "service.out",
        std::vector<std::string>{std::string("LD_PRELOAD=") + kFakeTime,
                                 "FAKETIME_TIMESTAMP_FILE=" + offset_file_.string(),
                                 "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                 "TZ=Europe/Madrid", "KIVRA_SERVICE_TIME_DIVISOR=10",
                                 "ASAN_OPTIONS=" + asan_options});
  }
  // The log line of a message, with its time stamp.
  std::string LineOf(const std::string& message) {
    std::string log = Log();
    auto pos = log.find(" - " + message);
    if (pos == std::string::npos) return "";
    auto begin = log.rfind("\r\n", pos);
    begin = begin == std::string::npos ? 0 : begin + 2;
    return log.substr(begin, log.find("\r\n", pos) - begin);
  }

  std::filesystem::path offset_file_ = root_.path() / "faketime.rc";
  std::string old_zone_;
};

TEST_F(WallClockE2ETest, MidnightClockStepsAndAPauseAcrossAMonthEnd) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
  kivra_test::BiostarSim sim(R"({"cards":[{"id":"12","card_id":"65198"}],"users":[
    {"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"1234ABC"},"cards":[{"id":"12"}]}]})");
  Configure(sim);
  // The first run, from 23:59:45, lasts past midnight.
  kivra_test::BiostarFault slow;
  slow.delay_ms = 20000;
  slow.path_contains = "users/A1b";
  sim.InjectFault(slow);
  Install();
  SetWall(2026, 1, 30, 23, 59, 45);
  auto service = RunInTheForeground();

  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (1)", 1, 40s)) << Log() << service->Output();
  EXPECT_NE(LineOf("END refresh-whitelist: (1)").find("31/01/2026 00:00:"), std::string::npos)
      << Log();
  EXPECT_TRUE(WaitForLog("Next \"refresh-whitelist\" day 31 at 00:00", 1, 5s)) << Log();
  // 00:00 has passed already: the run is due at once.
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (2)", 1, 20s)) << Log();
  EXPECT_TRUE(WaitForLog("Next \"refresh-whitelist\" day 31 at 00:30", 1, 5s)) << Log();

  // A step from 31 January to 2 February: the missed slot runs once, at once.
  SetWall(2026, 2, 2, 10, 5, 0);
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (3)", 1, 20s)) << Log();
  EXPECT_NE(LineOf("START refresh-whitelist: (3)").find("02/02/2026 10:0"), std::string::npos);
  EXPECT_TRUE(WaitForLog("Next \"refresh-whitelist\" day 02 at 10:30", 1, 5s)) << Log();

  // A step back to 08:29: the 08:30 run comes, and not before 08:30.
  SetWall(2026, 2, 2, 8, 29, 40);
  ASSERT_TRUE(WaitForLog("Next \"refresh-whitelist\" day 02 at 08:30", 1, 20s)) << Log();
  ASSERT_TRUE(WaitForLog("START refresh-whitelist: (4)", 1, 40s)) << Log();
  EXPECT_NE(LineOf("START refresh-whitelist: (4)").find("02/02/2026 08:30:"), std::string::npos)
      << Log();

  // Paused on 30 March, continued on 2 April: a run comes at the first check.
  SetWall(2026, 3, 30, 10, 1, 0);
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (5)", 1, 20s)) << Log();
  ASSERT_EQ(Sc({"pause", kService}).exit_code, 0);
  ASSERT_TRUE(WaitUntil([&] { return State().find("7  PAUSED") != std::string::npos; }, 5s))
      << State();
  SetWall(2026, 4, 2, 10, 5, 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(Sc({"continue", kService}).exit_code, 0);
  ASSERT_TRUE(WaitForLog("START refresh-whitelist: (6)", 1, 20s)) << Log();
  EXPECT_NE(LineOf("START refresh-whitelist: (6)").find("02/04/2026 10:0"), std::string::npos)
      << Log();
  Stop();
}

}  // namespace
