// The service against a Biostar2 behind a certificate of its own: refused with
// the fingerprint named, trusted with kivra-setup trust-server, then REST and
// the event stream both work, until the certificate changes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "service_fixture.h"
#include "tls_server.h"

namespace {

using namespace std::chrono_literals;
using kivra_e2e::ServiceE2ETest;

const std::string kSeed = R"({"users":[
  {"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"1234ABC"}}]})";

TEST_F(ServiceE2ETest, SelfMadeCertificateTrustedInOneStepThenAChangeIsRefused) {
  kivra_test::BiostarSim sim(kSeed);
  kivra_test::CameraSim camera;
  kivra_test::TempDir certs;
  const std::string first = kivra_test::OpensslFingerprint(
      kivra_test::MakeCertificate(certs, "first", "/CN=biostar2-server", "DNS:biostar2"));
  const std::string second = kivra_test::OpensslFingerprint(
      kivra_test::MakeCertificate(certs, "second", "/CN=biostar2-server", "DNS:biostar2"));
  std::optional<kivra_test::TlsFront> front;
  front.emplace(certs, "first", sim.port());
  const int port = front->port();
  Configure(sim);
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                  "https://127.0.0.1:" + std::to_string(port) + "/api/");
  AddCamera(camera, "127.0.0.1");
  Install();

  Start();
  ASSERT_TRUE(WaitForLog("--> ERROR: TimerRefreshWhitelist: ")) << Log();
  EXPECT_NE(Log().find("SHA-256 " + first + "; to trust it, run \"kivra-setup trust-server\""),
            std::string::npos)
      << Log();
  Stop();
  EXPECT_TRUE(sim.CardNumbersOf("A1b").empty());

  auto trusted = kivra_test::RunWithInput(
      {kivra_test::BinPath("kivra-setup"), "trust-server", "--fingerprint", first}, "");
  ASSERT_EQ(trusted.exit_code, 0) << trusted.output;

  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  ASSERT_TRUE(WaitForLog("Event-sync: connected")) << Log();
  EXPECT_EQ(sim.CardNumbersOf("A1b"), std::vector<std::string>{"65198"});
  Stop();

  // The same address later presents another certificate.
  front.reset();
  front.emplace(certs, "second", sim.port(), port);
  Start();
  ASSERT_TRUE(WaitForLog("--> ERROR: TimerRefreshWhitelist: ", 2)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("it presents SHA-256 " + second + ", the trusted one is SHA-256 " + first),
            std::string::npos)
      << log;
}

}  // namespace
