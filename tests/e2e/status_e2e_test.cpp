// kivra-setup status on the folder of a real service process: what a monitor
// reads from a service that is not configured, and from one whose camera is behind.
#include <gtest/gtest.h>

#include "camera_sim.h"
#include "common/APIRegistry.h"
#include "platform/output_file.h"
#include "service_fixture.h"

namespace {

using namespace kivra_e2e;

kivra_test::RunResult Status(const std::filesystem::path& site) {
  return kivra_test::Run({BinPath("kivra-setup"), "status", site.string()});
}

TEST_F(ServiceE2ETest, AServiceThatIsNotConfiguredIsCritical) {
  Install();
  Start();
  // Its first check of the schedule finds nothing to run.
  ASSERT_TRUE(WaitForLog("NOT ready")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Status(site_).exit_code == 2; }, 10s)) << Status(site_).output;
  EXPECT_EQ(Status(site_).output.rfind("KIVRA CRITICAL - not ready: ", 0), 0u)
      << Status(site_).output;
  Stop();
}

TEST_F(ServiceE2ETest, ACameraBehindIsAWarningAndAllHoldingIsOk) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"7","name":"U","custom_fields":{"Plate":"7777GGG"}}]})");
  kivra_test::CameraSim good, refusing;
  refusing.SetRefuseFtpLogin(true);
  Configure(sim);
  AddCamera(good, "127.0.0.1");
  AddCamera(refusing, "localhost");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Status(site_).exit_code == 1; }, 10s)) << Status(site_).output;
  EXPECT_EQ(Status(site_).output.rfind("KIVRA WARNING - camera 2 localhost does not hold", 0), 0u)
      << Status(site_).output;
  refusing.SetRefuseFtpLogin(false);
  ASSERT_TRUE(WaitUntil([&] { return Status(site_).exit_code == 0; }, 30s)) << Status(site_).output;
  EXPECT_EQ(
      Status(site_).output.rfind("KIVRA OK - 2 cameras hold the whitelist of 1 plate published", 0),
      0u)
      << Status(site_).output;
  Stop();
}

// Installed first, configured afterwards with the event stream switched off:
// the stream's failed first attempt is not what the site is told.
TEST_F(ServiceE2ETest, ConfiguredAfterItsFirstStartWithTheStreamOffIsOk) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"7","name":"U","custom_fields":{"Plate":"7777GGG"}}]})");
  kivra_test::CameraSim camera;
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("Event-sync: not configured: \"kivra-api-url\" is missing")) << Log();
  EXPECT_EQ(Log().find("No scheme"), std::string::npos) << Log();
  Configure(sim);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 0);
  ASSERT_TRUE(WaitUntil([&] { return Status(site_).exit_code == 0; }, 40s)) << Status(site_).output;
  EXPECT_EQ(
      Status(site_).output.rfind("KIVRA OK - 1 camera holds the whitelist of 1 plate published", 0),
      0u)
      << Status(site_).output;
  EXPECT_TRUE(WaitForLog("Event-sync: off")) << Log();
  Stop();
}

// After a restart, before any run, the list published before the stop is still
// the one the cameras hold.
TEST_F(ServiceE2ETest, AfterARestartTheStatusShowsTheListStillPublished) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"7","name":"U","custom_fields":{"Plate":"7777GGG"}}]})");
  kivra_test::CameraSim camera;
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status(site_).exit_code == 0; }, 30s)) << Status(site_).output;
  Stop();
  // Biostar2 out of reach: nothing after the restart publishes again.
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                  "http://127.0.0.1:1/api/");
  Start();
  auto json = kivra_test::Run({BinPath("kivra-setup"), "status", "--json", site_.string()});
  EXPECT_NE(json.output.find("\"plates\":1,"), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"holds_current_list\":true"), std::string::npos) << json.output;
  EXPECT_EQ(json.output.find("\"time\":null"), std::string::npos) << json.output;
  Stop();
}

// Assignments Biostar2 refuses leave those users without their card: the log,
// status.json and kivra-setup status all count them as failures, not as OK.
TEST_F(ServiceE2ETest, RefusedAssignmentsAreFailuresEverywhere) {
  std::string users;
  for (int id = 201; id <= 225; ++id) {
    users += std::string(users.empty() ? "" : ",") + R"({"user_id":")" + std::to_string(id) +
             R"(","name":"U","custom_fields":{"Plate":")" + std::to_string(id) + R"(0GGG"}})";
  }
  kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}");
  for (const char* id : {"205", "210", "215"}) {
    kivra_test::BiostarFault refused;
    refused.count = 1000;
    refused.status = 400;
    refused.body = R"({"Response":{"code":"30","message":"User not found."}})";
    refused.path_contains = std::string("users/") + id;
    refused.method = "PUT";
    sim.InjectFault(refused);
  }
  kivra_test::CameraSim camera;
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("Modified Users -> OK=22 / ERRORS=3")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Status(site_).exit_code == 1; }, 15s)) << Status(site_).output;
  const auto status = Status(site_).output;
  EXPECT_EQ(
      status.rfind("KIVRA WARNING - 3 users failed in the last synchronisation (last: User ", 0),
      0u)
      << status;
  EXPECT_NE(status.find("25 users listed: 22 read OK, 0 not read (unchanged), 3 failed"),
            std::string::npos)
      << status;
  std::string json;
  ASSERT_FALSE(platform::ReadWholeFile(site_ / "status.json", json));
  EXPECT_NE(json.find(R"("errors":3,"users_ok":22,"users_not_read":0,"assignments_refused":3)"),
            std::string::npos)
      << json;
  Stop();
}

}  // namespace
