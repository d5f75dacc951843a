// The service with its own defaults (four readers side by side, the per-user
// cache, the event stream) against Biostar2 servers as sites run them: behind
// TLS trusted through the site's authority file or through trust-server, and
// one that allows a single session per account.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "api_client/Kivra_API.h"
#include "nginx_tls_proxy.h"
#include "service_fixture.h"
#include "tls_server.h"

namespace {

using namespace std::chrono_literals;
using kivra_e2e::ServiceE2ETest;

// With four readers, 24 users give each of them several users to handle, so requests overlap.
constexpr int kUsers = 24;
// Users 1 to 24, each with a plate and no card yet.
const std::string kManyUsers =
    R"({"generate":{"users":)" + std::to_string(kUsers) + R"(,"with_plate":true}})";

class BiostarSitesE2ETest : public ServiceE2ETest {
 protected:
  // Works on one snapshot of the log, so lines written during the count do not matter. The search
  // moves on by one character, so overlapping matches count too.
  int Count(const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  // Error lines, not the counters' "ERRORS=".
  int ErrorLines() { return Count("ERROR ") + Count("ERROR:"); }

  // Runs the kivra-setup program as a separate process. Its path must come first in the list,
  // before the arguments, as with any command line.
  kivra_test::RunResult Setup(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kivra_test::BinPath("kivra-setup")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivra_test::Run(argv);
  }

  // Exactly one card each: none would mean a user was skipped, two that parallel work assigned a
  // card twice.
  void ExpectEveryUserHoldsACard(const kivra_test::BiostarSim& sim) {
    for (int i = 1; i <= kUsers; ++i) {
      EXPECT_EQ(sim.CardNumbersOf(std::to_string(i)).size(), 1u) << "user " << i << "\n" << Log();
    }
  }
};

// The ways a site can make the service accept its server's certificate; the last is a pinned
// certificate whose validity has already ended.
enum class Trust { kAuthorityFile, kTrustServer, kTrustServerExpired };

struct TlsCase {
  const char* name;
  Trust trust;

  // GoogleTest finds this through the argument's type and prints the case name in failures instead
  // of the raw bytes of the struct.
  friend void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }
};

class TrustedTlsE2ETest : public BiostarSitesE2ETest,
                          public ::testing::WithParamInterface<TlsCase> {};

// Runs the same first synchronisation for each kind of trust, then compares what the log, check
// and status say about it.
TEST_P(TrustedTlsE2ETest, EveryUserGetsItsCardInTheFirstRunAndCheckPassesTheLogin) {
  const TlsCase& c = GetParam();
  kivra_test::BiostarSim sim(kManyUsers);
  kivra_test::CameraSim camera;
  kivra_test::TestAuthority authority;
  kivra_test::TempDir certs;
  if (c.trust == Trust::kAuthorityFile) {
    // The TLS front is given the base name "server", so the authority's own certificate and key
    // are copied under the names it loads.
    std::filesystem::copy_file(authority.cert_file(), certs.path() / "server.pem");
    std::filesystem::copy_file(authority.key_file(), certs.path() / "server.key");
  } else if (c.trust == Trust::kTrustServer) {
    kivra_test::MakeCertificate(certs, "server", "/CN=biostar2-server", "IP:127.0.0.1");
  } else {
    // Valid from 72 hours ago until 24 hours ago, so it expired a day before the test.
    kivra_test::MakeCertificateValidFor(certs, "server", -72h, -24h);
  }
  // The front takes TLS connections and passes them to the simulator's port. The address is set
  // after Configure, so the front's port is the one in force when the service starts.
  kivra_test::TlsFront front(certs, "server", sim.port());
  Configure(sim);
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                  "https://127.0.0.1:" + front.port_text() + "/api/");
  if (c.trust == Trust::kAuthorityFile) {
    // Before the site names its authority, check says to name it, and only then to pin.
    const std::string refused = Setup({"check", "--db", (site_ / "DDBB.db").string()}).output;
    // Later searches start from this position, so a hint printed before the login line is not
    // mistaken for the login's own.
    const auto login = refused.find("FAIL  Biostar2 login: ");
    ASSERT_NE(login, std::string::npos) << refused;
    const auto file = refused.find("in \"kivra-api-ca-file\"", login);
    EXPECT_NE(file, std::string::npos) << refused;
    EXPECT_LT(file, refused.find("run \"kivra-setup trust-server\"", login)) << refused;
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-ca-file",
                                    authority.ca_file());
  } else {
    // The fingerprint is worked out by openssl from the certificate file, independently of the
    // tool that has to compare it.
    auto trusted = Setup({"trust-server", "--fingerprint",
                          kivra_test::OpensslFingerprint((certs.path() / "server.pem").string())});
    ASSERT_EQ(trusted.exit_code, 0) << trusted.output;
  }
  AddCamera(camera, "127.0.0.1");
  Install();

  Start();
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (1)")) << Log();
  // All 24 users must succeed in a single run; a user repaired by a later run would show up here
  // as an error or a second line.
  EXPECT_EQ(Count("Modified Users -> OK=" + std::to_string(kUsers) + " / ERRORS=0"), 1) << Log();
  EXPECT_EQ(Count("ERROR User"), 0) << Log();
  ExpectEveryUserHoldsACard(sim);
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  ASSERT_TRUE(WaitForLog("Event-sync: connected")) << Log();
  // Counted only after the run, the publication and the stream connection have each been logged,
  // so errors from any of the three are included.
  EXPECT_EQ(ErrorLines(), 0) << Log();

  auto check = Setup({"check", "--db", (site_ / "DDBB.db").string()});
  EXPECT_NE(check.output.find("OK    Biostar2 login: accepted"), std::string::npos) << check.output;
  const std::string expired = "expired on ";
  if (c.trust == Trust::kTrustServerExpired) {
    // Still used, since the site decided; told in the log, in check and in status.
    EXPECT_EQ(Count(expired), 1) << Log();
    EXPECT_NE(check.output.find("WARN  trusted server certificate: the trusted server certificate"),
              std::string::npos)
        << check.output;
    // An expired certificate does not stop the service, but status returns 1, the warning level by
    // the usual convention of monitoring checks.
    auto status = Setup({"status", site_.string()});
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_NE(status.output.find(expired), std::string::npos) << status.output;
  } else {
    EXPECT_EQ(Count(expired), 0) << Log();
    EXPECT_EQ(check.output.find(expired), std::string::npos) << check.output;
  }
  Stop();
}

// The last argument turns each case name into the test's suffix. GoogleTest needs these to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TrustedTlsE2ETest,
                         ::testing::Values(TlsCase{"AuthorityFile", Trust::kAuthorityFile},
                                           TlsCase{"TrustServer", Trust::kTrustServer},
                                           TlsCase{"TrustServerExpired",
                                                   Trust::kTrustServerExpired}),
                         [](const auto& p) { return std::string(p.param.name); });

// With one session per account, a second login by the same account ends the first session. The
// scheduled runs and the event stream share the admin account, so they would keep cutting each
// other off unless they shared a session too.
TEST_F(BiostarSitesE2ETest, OneSessionPerAccountServesRunsAndTheStreamOnOneSession) {
  kivra_test::BiostarSim sim(R"({"logins":[{"login_id":"admin","password":"admin"},
      {"login_id":"operator","password":"op"}],
    "users":[{"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"1234ABC"}},
             {"user_id":"8","name":"Bruno"}]})",
                             {"--one-session-per-account"});
  kivra_test::CameraSim camera;
  Configure(sim);
  // A run at every minute of the clock: two periods in two minutes.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                   "refresh-whitelist-timer-periodically-repetitions", 1);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  ASSERT_TRUE(WaitForLog("Event-sync: connected")) << Log();
  EXPECT_TRUE(WaitForLog("Biostar2 allows one session per account")) << Log();

  // The quoted name in the request body picks out the service's account; the operator's login
  // further down does not match and is not counted.
  auto admin_logins = [&sim] {
    int n = 0;
    for (const auto& r : sim.Requests()) {
      if (r.path == "/api/login" && r.body.find("\"admin\"") != std::string::npos) ++n;
    }
    return n;
  };
  // A run comes once a minute, so the wait allows 60 seconds and a margin of ten.
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (2)", 1, 70s)) << Log();
  // Up to four logins are accepted while the service settles on one session. From here on the
  // number is a baseline that must not grow.
  const int logins = admin_logins();
  EXPECT_LE(logins, 4) << sim.RequestsJson();

  // An operator's change, under an account of its own, reaches the camera at once.
  {
    api_client::TDM_KivraAPI op;
    op.SetTimeouts(2s, 5s);
    api_client::TResponse r;
    op.Login(r, sim.url(), "operator", "op");
    // Only r from this call is checked, which also covers the login: without a session the change
    // would not be accepted.
    op.putUser(
        r, "8",
        R"({"User":{"user_custom_fields":[{"custom_field":{"name":"Matrícula"},"item":"5555BBB"}]}})");
    ASSERT_TRUE(r.ok) << r.message;
    op.Logout(r);
  }
  EXPECT_TRUE(kivra_test::WaitUntil(
      [&] {
        auto loads = camera.Loaded();
        // back() on an empty vector is undefined, so the case of no load yet has to leave first.
        if (loads.empty()) return false;
        for (const auto& line : loads.back().lines) {
          // User 8 had no card, so the service assigns one numbered after the user id, giving the
          // line "5555BBB,8".
          if (line == "5555BBB,8") return true;
        }
        return false;
      },
      5s, 50ms))
      << Log();

  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (3)", 1, 70s)) << Log();
  // Between the ends of runs 2 and 3 lies a full period with a run, an operator's change and the
  // open stream, all without a new admin login.
  EXPECT_EQ(admin_logins(), logins) << "no login for a whole period of runs\n"
                                    << sim.RequestsJson();
  EXPECT_EQ(ErrorLines(), 0) << Log();
  EXPECT_EQ(Count("Event-sync: connection lost"), 0) << Log();
  // One such line for each of the three finished runs, at the least.
  EXPECT_GE(Count(" / ERRORS=0"), 3) << Log();
  Stop();
}

}  // namespace
