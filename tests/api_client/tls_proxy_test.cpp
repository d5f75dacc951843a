// The REST client and the event stream through nginx, a TLS proxy nobody here
// wrote, whose certificate comes from an authority the test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"
#include "child_process.h"
#include "nginx_tls_proxy.h"
#include "platform/message_loop.h"
#include "temp_dir.h"

namespace {

using namespace api_client;
using namespace std::chrono_literals;

constexpr const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "secret"}],
  "users": [{"user_id": "65", "name": "Anna Puig"}]
})";

std::string Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiError& e) {
    return e.what();
  }
  return "no error";
}

class ThroughNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = kivra_test::NginxTlsProxy::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    proxy_ = std::make_unique<kivra_test::NginxTlsProxy>(sim_.port(), authority_);
  }

  std::string Url(const std::string& host, const std::string& path = "/api/") const {
    return "https://" + host + ":" + proxy_->tls_port_text() + path;
  }

  static TKivraSocketEvent Ignore() {
    return [](std::unique_ptr<JsonValue>) {};
  }

  kivra_test::BiostarSim sim_{kSeed};
  kivra_test::TestAuthority authority_;
  std::unique_ptr<kivra_test::NginxTlsProxy> proxy_;
};

TEST_F(ThroughNginxTest, TheSitesAuthorityInTheTrustServesRestAndStreamAtBothAddresses) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    TDM_KivraAPI api;
    api.SetTimeouts(3s, 10s);
    TResponse response;
    const std::string untrusted =
        Failure([&] { api.Login(response, Url(host), "admin", "secret"); });
    EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;

    api.SetTrust({authority_.ca_file()});
    api.Login(response, Url(host), "admin", "secret");
    EXPECT_TRUE(response.ok);
    api.EventsActivate(true, host, proxy_->tls_port_text(), Ignore());
    EXPECT_TRUE(api.ipeWSC->Connected) << proxy_->Log();
    api.EventsDeactivate();

    // The stream takes the same trust: without the authority it is refused too.
    api.ipeWSC->Trust = {};
    const std::string stream_untrusted =
        Failure([&] { api.EventsActivate(true, host, proxy_->tls_port_text(), Ignore()); });
    EXPECT_NE(stream_untrusted.find("certificate verify failed"), std::string::npos)
        << stream_untrusted;
  }
}

TEST_F(ThroughNginxTest, EveryConnectionOfTheSessionTrustsWhatTheLoginTrusts) {
  TDM_KivraAPI api;
  TClientRules rules;
  rules.trust = {authority_.ca_file()};
  rules.connect_timeout = 3s;
  rules.total_timeout = 10s;
  rules.users_max = 7;
  rules.renew_session = true;
  api.Apply(rules);
  TResponse response;
  api.Login(response, Url("127.0.0.1"), "admin", "secret");
  ASSERT_TRUE(response.ok);
  // nginx ends a connection every 5 requests: each copy connects anew, often.
  for (int copy = 0; copy < 4; ++copy) {
    std::unique_ptr<TDM_KivraAPI> connection = api.Connection();
    const TClientRules& got = connection->Rules();
    EXPECT_EQ(got.trust, rules.trust);
    EXPECT_EQ(got.proxy, rules.proxy);
    EXPECT_EQ(got.connect_timeout, rules.connect_timeout);
    EXPECT_EQ(got.total_timeout, rules.total_timeout);
    EXPECT_EQ(got.users_max, rules.users_max);
    EXPECT_EQ(got.renew_session, rules.renew_session);
    for (int i = 0; i < 6; ++i) {
      TUser user;
      TResponse r;
      connection->getUser(r, user, "65");
      ASSERT_TRUE(r.ok) << r.message;
      EXPECT_EQ(user.Name(), "Anna Puig");
    }
    EXPECT_GE(connection->ConnectionsMade(), 2);
  }
}

TEST_F(ThroughNginxTest, AnAuthorityFileThatCannotBeUsedIsNamed) {
  TDM_KivraAPI api;
  api.SetTimeouts(3s, 10s);
  api.SetTrust({"/nonexistent/site-ca.pem"});
  TResponse response;
  const std::string rest =
      Failure([&] { api.Login(response, Url("127.0.0.1"), "admin", "secret"); });
  EXPECT_EQ(rest.rfind("Cannot use the certificate authorities in /nonexistent/site-ca.pem: ", 0),
            0u)
      << rest;
}

TEST_F(ThroughNginxTest, AStreamAtAnIpv6AddressSendsItsHostInBrackets) {
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    TDM_KivraAPI api;
    api.SetTimeouts(3s, 10s);
    TResponse response;
    api.Login(response, false, host, proxy_->plain_port_text(), "admin", "secret");
    ASSERT_TRUE(response.ok);
    sim_.ClearRequests();
    api.EventsActivate(false, host, proxy_->plain_port_text(), Ignore());
    EXPECT_TRUE(api.ipeWSC->Connected) << proxy_->Log();
    bool upgraded = false;
    for (const auto& r : sim_.Requests()) {
      if (r.path != "/wsapi" || r.method != "GET") continue;
      upgraded = r.status == 101;
      EXPECT_EQ(r.Header("Host").value_or(""), "[::1]:" + proxy_->plain_port_text());
    }
    EXPECT_TRUE(upgraded) << sim_.RequestsJson();
    api.EventsDeactivate();
  }
}

TEST_F(ThroughNginxTest, ARedirectAndACompressedAnswerAreToldWithTheirDetail) {
  TDM_KivraAPI api;
  api.SetTimeouts(3s, 10s);
  api.SetTrust({authority_.ca_file()});
  TResponse response;
  EXPECT_EQ(Failure([&] { api.Login(response, Url("127.0.0.1", "/moved/"), "admin", "secret"); }),
            "HTTPProtocolError:301 (Location: " + Url("127.0.0.1") + ")");
  const std::string gzip =
      Failure([&] { api.Login(response, Url("127.0.0.1", "/gzip/"), "admin", "secret"); });
  EXPECT_NE(gzip.find("(Content-Encoding: gzip)"), std::string::npos) << gzip;
}

// A server's close with a code and a reason, passed on by nginx, reads the same
// over wss as over ws: not as a broken transport.
TEST(ThroughNginxCloseTest, AServersCloseReadsTheSameOverWssAsOverWs) {
  if (std::string why = kivra_test::NginxTlsProxy::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kivra_test::TempDir dir;
  kivra_test::ChildProcess server(
      {KIVRA_PYTHON3, std::string(KIVRA_SOURCE_DIR) + "/tests/support/closing_ws_server.py", "1008",
       "session expired"},
      dir.path() / "server.log");
  ASSERT_TRUE(server.WaitForOutput("PORT ", 10s)) << server.Output();
  const std::string out = server.Output();
  const int port = std::stoi(out.substr(out.find("PORT ") + 5));
  kivra_test::TestAuthority authority;
  kivra_test::NginxTlsProxy proxy(port, authority);
  kivra_test::BiostarSim sim(kSeed);  // the session and the stream's start
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TDM_KivraAPI api;
    api.SetTimeouts(3s, 10s);
    api.SetTrust({authority.ca_file()});
    TResponse response;
    api.Login(response, sim.url(), "admin", "secret");
    ASSERT_TRUE(response.ok);
    api.EventsActivate(tls, "127.0.0.1", tls ? proxy.tls_port_text() : proxy.plain_port_text(),
                       [](std::unique_ptr<JsonValue>) {});
    ASSERT_TRUE(api.ipeWSC->Connected) << proxy.Log();
    std::string error;
    auto& loop = platform::MessageLoop::Current();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (api.ipeWSC->Connected && std::chrono::steady_clock::now() < end) {
      try {
        loop.WaitAndProcessOne(20ms);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    EXPECT_FALSE(api.ipeWSC->Connected);
    EXPECT_EQ(error, "") << "a close is no transport error";
    EXPECT_EQ(api.ipeWSC->DisconnectReason,
              "closed by the server (code 1008, reason \"session expired\")");
  }
}

}  // namespace
