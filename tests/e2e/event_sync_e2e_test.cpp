// The service following Biostar2's event stream: changes made through the API
// reach the camera within seconds, and the follower survives what a server
// and its stream can do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_client/Kivra_API.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using kivra_e2e::ServiceE2ETest;
using kivra_test::WaitUntil;

// Anna has her plate and card from the start; Bruno has no plate yet.
const std::string kSeed = R"({"cards":[{"id":"12","card_id":"65198"}],"users":[
  {"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"1234ABC"},"cards":[{"id":"12"}]},
  {"user_id":"8","name":"Bruno"}]})";

class EventSyncE2ETest : public ServiceE2ETest {
 protected:
  // Starts the service and waits for its first publication and the stream.
  void StartFollowing(kivra_test::BiostarSim& sim, kivra_test::CameraSim& camera) {
    Configure(sim);
    AddCamera(camera, "127.0.0.1");
    Install();
    Start();
    ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
    ASSERT_TRUE(WaitForLog("Event-sync: connected")) << Log();
  }

  // A change made the way an operator makes it: through the API, so the server records an event.
  static void GivePlate(kivra_test::BiostarSim& sim, const std::string& user_id,
                        const std::string& plate) {
    api_client::TDM_KivraAPI api;
    api.SetTimeouts(2s, 5s);
    api_client::TResponse r;
    api.Login(r, sim.url(), "admin", "admin");
    api.putUser(r, user_id,
                R"({"User":{"user_custom_fields":[{"custom_field":{"name":"Matrícula"},"item":")" +
                    plate + R"("}]}})");
    ASSERT_TRUE(r.ok) << r.message;
    api.Logout(r);
  }
  static void DeleteThroughApi(kivra_test::BiostarSim& sim, const std::string& user_id) {
    api_client::TDM_KivraAPI api;
    api.SetTimeouts(2s, 5s);
    api_client::TResponse r;
    api.Login(r, sim.url(), "admin", "admin");
    api.delUser(r, user_id);
    ASSERT_TRUE(r.ok) << r.message;
    api.Logout(r);
  }

  // The lines of the camera's last loaded whitelist.
  static std::vector<std::string> LastLoaded(const kivra_test::CameraSim& camera) {
    auto loads = camera.Loaded();
    return loads.empty() ? std::vector<std::string>{} : loads.back().lines;
  }
  static bool Holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool LoadsWithin(const kivra_test::CameraSim& camera, const std::string& line,
                          bool present, std::chrono::milliseconds limit = 5s) {
    return WaitUntil([&] { return Holds(LastLoaded(camera), line) == present; }, limit, 50ms);
  }

  int Count(const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  static int RequestsTo(const kivra_test::BiostarSim& sim, const std::string& method_path) {
    int n = 0;
    for (const auto& r : sim.Requests()) n += (r.method + " " + r.path) == method_path;
    return n;
  }
};

TEST_F(EventSyncE2ETest, APlateGivenOrTakenInBiostarReachesTheCameraWithinSeconds) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  StartFollowing(sim, camera);
  ASSERT_FALSE(Holds(LastLoaded(camera), "5555BBB,8"));

  GivePlate(sim, "8", "5555BBB");
  ASSERT_TRUE(LoadsWithin(camera, "5555BBB,8", true)) << Log();
  EXPECT_TRUE(Holds(LastLoaded(camera), "1234ABC,65198"));
  EXPECT_TRUE(WaitForLog("User 8 -> Assigned Card: 8 [{\"id\":")) << Log();
  auto m = Messages();
  for (const std::string wanted :
       {"User: 8 / Bruno / 5555BBB / Card NOT exists", "User 8 -> New Plate-Card: 8"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), wanted), m.end()) << wanted << "\n" << Log();
  }
  EXPECT_EQ(sim.CardNumbersOf("8"), (std::vector<std::string>{"8"}));
  // The synchronisation run came only once: the plate did not wait for the schedule.
  EXPECT_EQ(Count("START refresh-whitelist"), 1) << Log();

  // A type that is not selected changes nothing; selecting it again takes effect at once.
  common::TAPIRegistry::SetBool(common::ConfigKeyName, "event_type_8704", false);
  const auto loads = camera.Loaded().size();
  GivePlate(sim, "8", "6666CCC");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(camera.Loaded().size(), loads);
  EXPECT_TRUE(Holds(LastLoaded(camera), "5555BBB,8"));
  common::TAPIRegistry::SetBool(common::ConfigKeyName, "event_type_8704", true);
  GivePlate(sim, "8", "7777DDD");
  ASSERT_TRUE(LoadsWithin(camera, "7777DDD,8", true)) << Log();
  EXPECT_FALSE(Holds(LastLoaded(camera), "5555BBB,8"));

  DeleteThroughApi(sim, "8");
  ASSERT_TRUE(LoadsWithin(camera, "7777DDD,8", false)) << Log();
  EXPECT_TRUE(Holds(LastLoaded(camera), "1234ABC,65198"));
  EXPECT_TRUE(WaitForLog("Event-sync: User 8 not in Biostar2")) << Log();
  EXPECT_EQ(Count("Event-sync: connected"), 1) << Log();
}

TEST_F(EventSyncE2ETest, AServerRestartedMidStreamIsFollowedAgainAfterOneFullRun) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  StartFollowing(sim, camera);

  sim.Kill();
  ASSERT_TRUE(WaitForLog("Event-sync: connection lost (")) << Log();
  std::this_thread::sleep_for(1s);  // a few attempts while the server is away
  sim.Restart();
  // Back-off at most 60 s, a tenth with the tests' time divisor.
  ASSERT_TRUE(WaitForLog("Event-sync: connected", 2, 20s)) << Log();
  // Events may have been missed: one full run follows the reconnection.
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (2)")) << Log();
  EXPECT_EQ(Count("Event-sync: not connected ("), 1) << "one line per state, not per attempt\n"
                                                     << Log();

  GivePlate(sim, "8", "5555BBB");
  EXPECT_TRUE(LoadsWithin(camera, "5555BBB,8", true)) << Log();
}

TEST_F(EventSyncE2ETest, JunkUnknownUsersFloodsAndAnExpiredSessionAreSurvived) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  StartFollowing(sim, camera);

  sim.PushStreamText("not json");
  sim.InjectEvent(
      R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":"404","name":"Nobody"}})");
  ASSERT_TRUE(WaitForLog("Event-sync: 1 text(s) that are not JSON ignored")) << Log();
  ASSERT_TRUE(WaitForLog("Event-sync: User 404 not in Biostar2")) << Log();
  // An id that would forge a log line stays within its own line.
  sim.InjectEvent(
      R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":"x\r\n01/01/2026 - START refresh"}})");
  ASSERT_TRUE(WaitForLog("Event-sync: User x\\r\\n01/01/2026 - START refresh not in Biostar2"))
      << Log();

  // A flood for one user: it is synchronised a few times at most, not once per event.
  sim.ClearRequests();
  for (int i = 0; i < 300; ++i) {
    sim.InjectEvent(R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":"A1b"}})");
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(RequestsTo(sim, "GET /api/users/A1b"), 10) << sim.RequestsJson();

  // An expired session ends the stream's delivery; the follower notices and logs in again.
  sim.ExpireSessions();
  ASSERT_TRUE(WaitForLog("Event-sync: connection lost (session ended", 1, 20s)) << Log();
  ASSERT_TRUE(WaitForLog("Event-sync: connected", 2, 20s)) << Log();

  GivePlate(sim, "8", "5555BBB");
  EXPECT_TRUE(LoadsWithin(camera, "5555BBB,8", true)) << Log();
}

TEST_F(EventSyncE2ETest, SwitchedOffTheServiceMakesNoStreamConnection) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  Configure(sim);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 0);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  GivePlate(sim, "8", "5555BBB");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(RequestsTo(sim, "GET /wsapi"), 0) << sim.RequestsJson();
  EXPECT_EQ(RequestsTo(sim, "POST /api/events/start"), 0);
  EXPECT_FALSE(Holds(LastLoaded(camera), "5555BBB,8"));
  EXPECT_EQ(Log().find("Event-sync"), std::string::npos) << Log();
  EXPECT_EQ(camera.Loaded().size(), 1u);
}

TEST_F(EventSyncE2ETest, AServerWithoutTheStreamLeavesTheServiceAsItWas) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  sim.SetStreamOffered(false);
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  ASSERT_TRUE(
      WaitForLog("Event-sync: not connected (WebSocketClient Connection Error "
                 "[StatusCode=404]"))
      << Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Count("Event-sync:"), 1) << Log();
  // No session is left open by the attempts (one may be under way).
  EXPECT_LE(RequestsTo(sim, "POST /api/login") - RequestsTo(sim, "POST /api/logout"), 1)
      << sim.RequestsJson();
}

TEST_F(EventSyncE2ETest, APausedServiceLeavesTheStreamAndCatchesUpWhenItContinues) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  StartFollowing(sim, camera);

  ASSERT_EQ(Sc({"pause", kivra_e2e::kService}).exit_code, 0);
  ASSERT_TRUE(WaitForLog("Event-sync: paused")) << Log();
  GivePlate(sim, "8", "5555BBB");
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(Holds(LastLoaded(camera), "5555BBB,8")) << "published while paused";

  ASSERT_EQ(Sc({"continue", kivra_e2e::kService}).exit_code, 0);
  ASSERT_TRUE(WaitForLog("Event-sync: connected", 2)) << Log();
  // The change made while paused comes with the full run after reconnecting.
  EXPECT_TRUE(LoadsWithin(camera, "5555BBB,8", true, 10s)) << Log();
}

TEST_F(EventSyncE2ETest, ANewReasonForNotBeingConnectedGetsALineOfItsOwn) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  sim.SetStreamOffered(false);
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(
      WaitForLog("Event-sync: not connected (WebSocketClient Connection Error "
                 "[StatusCode=404]"))
      << Log();
  sim.Kill();
  ASSERT_TRUE(WaitForLog("Event-sync: not connected (Failed to connect to 127.0.0.1", 1, 20s))
      << Log();
  std::this_thread::sleep_for(2s);  // more attempts, for the same reason: no more lines
  EXPECT_EQ(Count("Event-sync: not connected ("), 2) << Log();
}

}  // namespace
