// The real service left alone: an outage of Biostar2 at its start is caught
// up with soon after, and a stop in the middle of a run ends it as one.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "api_client/Json.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using kivra_e2e::kService;
using kivra_e2e::ServiceE2ETest;
using kivra_test::BinPath;
using kivra_test::ReadFile;
using kivra_test::WaitUntil;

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
    TAPIRegistry::SetInteger(ConfigKeyName, "refresh-whitelist-timer-periodically-start-time",
                             start);
    TAPIRegistry::SetInteger(ConfigKeyName, "refresh-whitelist-timer-periodically-repetitions",
                             1440);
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
  std::string users;
  for (int i = 1; i <= 200; ++i) {
    if (!users.empty()) users += ",";
    users += R"({"user_id":")" + std::to_string(i) + R"(","name":"U)" + std::to_string(i) +
             R"(","custom_fields":{"Plate":"P)" + std::to_string(i) + R"("}})";
  }
  kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}");
  Configure(sim);
  // Each user's read takes a while: the run lasts some seconds.
  kivra_test::BiostarFault slow;
  slow.count = 1000000;
  slow.delay_ms = 40;
  slow.method = "GET";
  slow.path_contains = "users/";
  sim.InjectFault(slow);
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
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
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

}  // namespace
