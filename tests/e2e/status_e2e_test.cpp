// kivra-setup status on the folder of a real service process: what a monitor
// reads from a service that is not configured, and from one whose camera is behind.
#include <gtest/gtest.h>

#include "camera_sim.h"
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

}  // namespace
