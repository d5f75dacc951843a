// The event stream of TDM_KivraAPI against the Biostar2 simulator's "/wsapi".
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_client/Kivra_API.h"
#include "api_client/WebSocketClient.h"
#include "biostar_sim.h"
#include "child_process.h"
#include "platform/message_loop.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace {

using namespace api_client;
using kivra_test::BiostarFault;
using kivra_test::BiostarRequest;
using kivra_test::BiostarSim;
using namespace std::chrono_literals;

constexpr const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "secret"},
             {"login_id": "clerk", "password": "clerk"}],
  "users": [{"user_id": "65", "name": "Anna Puig"}]
})";

// Runs the thread's messages until `done` holds or `limit` has passed.
template <typename Pred>
bool Pump(Pred done, std::chrono::milliseconds limit = 5s) {
  auto& loop = platform::MessageLoop::Current();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    loop.WaitAndProcessOne(20ms);
  }
  return true;
}

// Runs whatever arrives within `span`.
void PumpFor(std::chrono::milliseconds span) {
  Pump([] { return false; }, span);
}

// What a receiver was handed: the value, or nothing for a text that is not JSON.
struct Received {
  bool has_value = false;
  JsonValue value;
  std::thread::id thread;
};

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : sim_(kSeed) {
    api_.SetTimeouts(2s, 5s);
    TResponse r;
    api_.Login(r, sim_.url(), "admin", "secret");
    sim_.ClearRequests();
  }

  TKivraSocketEvent Receiver() {
    return [this](std::unique_ptr<JsonValue> jv) {
      Received r;
      r.has_value = jv != nullptr;
      if (jv) r.value = std::move(*jv);
      r.thread = std::this_thread::get_id();
      received_.push_back(std::move(r));
    };
  }

  void Activate() { api_.EventsActivate(false, "127.0.0.1", sim_.ws_port_text(), Receiver()); }

  bool WaitForEvents(std::size_t count) {
    return Pump([&] { return received_.size() >= count; });
  }

  // Requests with that path, and that method when one is given.
  std::vector<BiostarRequest> RequestsTo(const std::string& path,
                                         const std::string& method = "") const {
    std::vector<BiostarRequest> out;
    for (auto& r : sim_.Requests()) {
      if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    }
    return out;
  }

  // The card number of a delivered card event.
  static std::string CardNumber(const Received& r) {
    const JsonValue* v = r.value.FindValue("Event.card_id.card_id");
    return v != nullptr ? v->Text() : "(none)";
  }

  BiostarSim sim_;
  TDM_KivraAPI api_;
  std::vector<Received> received_;
};

TEST_F(StreamTest, ActivationConnectsWsapiThenSendsTheSessionTextThenPostsStart) {
  Activate();
  EXPECT_TRUE(api_.ipeWSC->Connected);

  const std::vector<BiostarRequest> requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 3u) << sim_.RequestsJson();
  // The upgrade: path "/wsapi" on the host and port given, scheme ws (a plain connection).
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/wsapi");
  EXPECT_EQ(requests[0].status, 101);
  EXPECT_EQ(requests[0].Header("Host").value_or(""), "127.0.0.1:" + sim_.ws_port_text());
  // First text over the stream, then the REST request.
  EXPECT_EQ(requests[1].method, "WS");
  EXPECT_EQ(requests[1].body, "bs-session-id=" + api_.bs_session_id);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "/api/events/start");
  EXPECT_EQ(requests[2].body, "{}");
  EXPECT_EQ(requests[2].Header("bs-session-id").value_or(""), api_.bs_session_id);
  EXPECT_EQ(requests[2].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(requests[2].status, 200);
}

TEST_F(StreamTest, AServersCloseIsKeptWithItsCodeAndReason) {
  kivra_test::TempDir dir;
  kivra_test::ChildProcess server(
      {KIVRA_PYTHON3, std::string(KIVRA_SOURCE_DIR) + "/tests/support/closing_ws_server.py", "1008",
       "session expired"},
      dir.path() / "server.log");
  ASSERT_TRUE(server.WaitForOutput("PORT ", 10s)) << server.Output();
  const std::string out = server.Output();
  const std::string port =
      out.substr(out.find("PORT ") + 5, out.find('\n') - out.find("PORT ") - 5);
  api_.EventsActivate(false, "127.0.0.1", port, Receiver());
  ASSERT_TRUE(api_.ipeWSC->Connected);
  EXPECT_TRUE(Pump([&] { return !api_.ipeWSC->Connected; }));
  EXPECT_EQ(api_.ipeWSC->DisconnectReason,
            "closed by the server (code 1008, reason \"session expired\")");
}

TEST_F(StreamTest, TheRestPortServesTheStreamBesideTheApi) {
  api_.EventsActivate(false, "127.0.0.1", sim_.port_text(), Receiver());
  ASSERT_TRUE(api_.ipeWSC->Connected);
  const auto upgrades = RequestsTo("/wsapi", "GET");
  ASSERT_EQ(upgrades.size(), 1u) << sim_.RequestsJson();
  EXPECT_EQ(upgrades[0].status, 101);
  EXPECT_EQ(upgrades[0].Header("Host").value_or(""), "127.0.0.1:" + sim_.port_text());

  // The API goes on answering on that port, on a connection of its own.
  TResponse r;
  std::string id;
  api_.postCard(r, id, 1, 10, "6001", "0");
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(CardNumber(received_[0]), "6001");
  sim_.PushStreamText("not json");
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_FALSE(received_[1].has_value);

  api_.EventsDeactivate();
  EXPECT_FALSE(api_.ipeWSC->Connected);
  api_.postCard(r, id, 1, 10, "6002", "0");
  EXPECT_TRUE(r.ok) << r.message;
  PumpFor(200ms);
  EXPECT_EQ(received_.size(), 2u);
}

TEST_F(StreamTest, ExpiredSessionsAreRefusedAndTheirStreamsFallSilent) {
  Activate();
  sim_.ExpireSessions();
  TResponse r;
  api_.getEventTypes(r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "10");

  TDM_KivraAPI other;
  other.Login(r, sim_.url(), "clerk", "clerk");
  std::string id;
  other.postCard(r, id, 1, 10, "6101", "0");
  ASSERT_TRUE(r.ok) << r.message;
  PumpFor(300ms);
  EXPECT_TRUE(received_.empty()) << "an expired session still delivers";
  EXPECT_TRUE(api_.ipeWSC->Connected) << "the connection itself stays open";
}

TEST_F(StreamTest, ReceivesCardsOfAnotherClientInOrderUntilDeactivated) {
  Activate();
  // A second stream that stays on shows what the first one no longer gets.
  TDM_KivraAPI watcher;
  std::vector<std::string> watched;
  {
    TResponse r;
    watcher.Login(r, sim_.url(), "admin", "secret");
    watcher.EventsActivate(
        false, "127.0.0.1", sim_.ws_port_text(), [&watched](std::unique_ptr<JsonValue> jv) {
          const JsonValue* n = jv ? jv->FindValue("Event.card_id.card_id") : nullptr;
          watched.push_back(n != nullptr ? n->Text() : "(none)");
        });
  }

  TDM_KivraAPI other;
  TResponse r;
  other.Login(r, sim_.url(), "clerk", "clerk");
  const std::vector<std::string> numbers = {"5001", "5002", "5003"};
  for (const auto& n : numbers) {
    std::string id;
    other.postCard(r, id, 1, 10, n, "0");
    ASSERT_TRUE(r.ok) << n;
  }

  ASSERT_TRUE(WaitForEvents(3)) << received_.size();
  ASSERT_EQ(received_.size(), 3u);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_TRUE(received_[i].has_value);
    EXPECT_TRUE(received_[i].value.IsObject());
    EXPECT_EQ(CardNumber(received_[i]), numbers[i]) << i;
    EXPECT_EQ(received_[i].thread, std::this_thread::get_id()) << "not on the owning thread";
  }

  sim_.ClearRequests();
  api_.EventsDeactivate();
  EXPECT_FALSE(api_.ipeWSC->Connected);
  const auto stops = RequestsTo("/api/events/stop");
  ASSERT_EQ(stops.size(), 1u) << sim_.RequestsJson();
  EXPECT_EQ(stops[0].method, "POST");
  EXPECT_EQ(stops[0].body, "{}");
  EXPECT_EQ(stops[0].Header("bs-session-id").value_or(""), api_.bs_session_id);

  std::string id;
  other.postCard(r, id, 1, 10, "5004", "0");
  ASSERT_TRUE(Pump([&] { return watched.size() >= 4; })) << watched.size();
  EXPECT_EQ(watched, (std::vector<std::string>{"5001", "5002", "5003", "5004"}));
  PumpFor(200ms);
  EXPECT_EQ(received_.size(), 3u);
}

TEST_F(StreamTest, EachTextIsParsedOnItsOwnAndNonJsonArrivesAsNoValue) {
  Activate();
  struct Case {
    const char* text;
    bool has_value;
    JsonValue::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not json", false, JsonValue::Kind::Null},
      {R"({"a":"1"} trailing)", false, JsonValue::Kind::Null},
      {R"({"Event":)", false, JsonValue::Kind::Null},
      {R"([1,2])", true, JsonValue::Kind::Array},
      {R"("text")", true, JsonValue::Kind::String},
      {R"({"Event":{"id":"9"}})", true, JsonValue::Kind::Object},
  };
  for (const auto& c : cases) sim_.PushStreamText(c.text);
  ASSERT_TRUE(WaitForEvents(cases.size())) << received_.size();
  ASSERT_EQ(received_.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(received_[i].has_value, cases[i].has_value) << cases[i].text;
    if (received_[i].has_value) {
      EXPECT_EQ(received_[i].value.kind(), cases[i].kind) << cases[i].text;
    }
  }
  // An event that a test injects comes as the server's event form.
  const std::string id = sim_.InjectEvent(R"({"event_type_id":{"code":4865},"hint":"door"})");
  ASSERT_TRUE(WaitForEvents(cases.size() + 1));
  const JsonValue& e = received_.back().value;
  EXPECT_EQ(e.FindValue("Event.id")->Text(), id);
  EXPECT_EQ(e.FindValue("Event.event_type_id.code")->Text(), "4865");
  EXPECT_NE(e.FindValue("Event.datetime"), nullptr);
}

TEST_F(StreamTest, DeactivateWithoutAConnectionMakesNoRequest) {
  api_.EventsDeactivate();
  // Nor after an activation that failed.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  EXPECT_THROW(api_.EventsActivate(false, "127.0.0.1", std::to_string(port), Receiver()), ApiError);
  api_.EventsDeactivate();
  EXPECT_TRUE(sim_.Requests().empty()) << sim_.RequestsJson();
}

struct FailedConnect {
  const char* name;
  bool https;
  std::string host;
  std::string port;  // "WS", "REST" or "FREE" for the simulator's or a closed port
  std::string message_start;
};

void PrintTo(const FailedConnect& c, std::ostream* os) { *os << c.name; }

class FailedConnectTest : public StreamTest, public ::testing::WithParamInterface<FailedConnect> {
 protected:
  // A port that nothing listens on: bound, never listening, so a connect is refused.
  int ClosedPort() {
    closed_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(closed_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(closed_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  ~FailedConnectTest() override {
    if (closed_fd_ >= 0) ::close(closed_fd_);
  }
  int closed_fd_ = -1;
};

TEST_P(FailedConnectTest, FailsWithTheConnectionErrorAndKeepsTheReceivers) {
  const FailedConnect& c = GetParam();
  if (c.port == "REST") sim_.SetStreamOffered(false);
  std::string port = c.port == "WS"     ? sim_.ws_port_text()
                     : c.port == "REST" ? sim_.port_text()
                     : c.port == "FREE" ? std::to_string(ClosedPort())
                                        : c.port;
  bool old_receiver_called = false;
  api_.OnSocketEvent = [&](std::unique_ptr<JsonValue>) { old_receiver_called = true; };
  try {
    api_.EventsActivate(c.https, c.host, port, Receiver(), [](std::int32_t, const std::string&) {});
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
  }
  EXPECT_FALSE(api_.ipeWSC->Connected);
  EXPECT_FALSE(api_.OnSocketClientConnectionStatus) << "receivers changed by a failed activation";
  ASSERT_TRUE(api_.OnSocketEvent);
  api_.OnSocketEvent(nullptr);
  EXPECT_TRUE(old_receiver_called);
  EXPECT_TRUE(RequestsTo("/api/events/start").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedConnectTest,
    ::testing::Values(FailedConnect{"Refused", false, "127.0.0.1", "FREE",
                                    "WebSocketClient Connection Error [StatusCode=111] "},
                      // A server without the stream answers the upgrade with its 404.
                      FailedConnect{"UpgradeDeclined", false, "127.0.0.1", "REST",
                                    "WebSocketClient Connection Error [StatusCode=404] "},
                      // wss to a plain server fails in the TLS handshake, before any text is sent.
                      FailedConnect{"TlsToAPlainServer", true, "127.0.0.1", "WS",
                                    "WebSocketClient Connection Error [StatusCode="},
                      // A host that would change the handshake request is not used.
                      FailedConnect{"HostWithCrLf", false, "127.0.0.1\r\nX-Evil: 1", "WS",
                                    "WebSocketClient Connection Error [StatusCode=22] "},
                      FailedConnect{"PortNotANumber", false, "127.0.0.1", "80a",
                                    "WebSocketClient Connection Error [StatusCode=22] "}),
    [](const ::testing::TestParamInfo<FailedConnect>& p) { return p.param.name; });

TEST_F(StreamTest, StatusReceiverGetsEachConnectionStepWithCodeAndDescription) {
  std::vector<std::pair<std::int32_t, std::string>> statuses;
  api_.EventsActivate(
      false, "127.0.0.1", sim_.ws_port_text(), Receiver(),
      [&](std::int32_t code, const std::string& info) { statuses.emplace_back(code, info); });
  ASSERT_TRUE(Pump([&] { return statuses.size() >= 2; }));
  PumpFor(50ms);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], std::make_pair(0, std::string("Remote host connection complete (0) OK")));
  EXPECT_EQ(statuses[1], std::make_pair(0, std::string("WebSocket handshake complete (0) OK")));
}

TEST_F(StreamTest, ReactivationReplacesTheConnectionAndTheReceiver) {
  Activate();
  std::vector<std::string> second;
  api_.EventsActivate(false, "127.0.0.1", sim_.ws_port_text(),
                      [&](std::unique_ptr<JsonValue> jv) { second.push_back(jv->ToJson()); });
  EXPECT_EQ(RequestsTo("/wsapi", "GET").size(), 2u);
  EXPECT_EQ(RequestsTo("/api/events/start").size(), 2u);
  sim_.InjectEvent(R"({"hint":"once"})");
  ASSERT_TRUE(Pump([&] { return !second.empty(); }));
  PumpFor(200ms);
  EXPECT_EQ(second.size(), 1u) << "the first connection still delivers";
  EXPECT_TRUE(received_.empty());
}

TEST_F(StreamTest, RefusedStartFailsAndLeavesNoStreamOpen) {
  BiostarFault f;
  f.status = 500;
  f.path_contains = "events/start";
  sim_.InjectFault(f);
  try {
    Activate();
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "HTTPProtocolError:500");
  }
  EXPECT_FALSE(api_.OnSocketEvent);
  EXPECT_FALSE(api_.ipeWSC->Connected);
  sim_.ClearRequests();
  api_.EventsDeactivate();
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(StreamTest, ServerGoingAwayReportsTheErrorAndMarksTheStreamDisconnected) {
  std::vector<std::string> errors;
  platform::MessageLoop::SetExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.emplace_back(x.what());
    }
  });
  Activate();
  sim_.process().Stop();
  EXPECT_TRUE(Pump([&] { return !api_.ipeWSC->Connected; }));
  PumpFor(50ms);
  platform::MessageLoop::SetExceptionHandler(nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("WebSocketClient Error [", 0), 0u) << errors[0];
  // Nothing to stop, so no request (the server is gone: a request would fail).
  EXPECT_NO_THROW(api_.EventsDeactivate());
}

TEST_F(StreamTest, EventsGoThroughTheOwnersDispatcher) {
  std::mutex mutex;  // the dispatcher is called from the stream's thread
  std::vector<std::function<void()>> queued;
  api_.SetEventDispatcher([&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(task));
  });
  Activate();
  sim_.InjectEvent(R"({"hint":"x"})");
  PumpFor(300ms);
  EXPECT_TRUE(received_.empty()) << "delivered without the dispatcher";
  // The owner runs what was queued (the connection's own news may come first)
  // until the event has come through.
  EXPECT_TRUE(kivra_test::WaitUntil(
      [&] {
        std::vector<std::function<void()>> tasks;
        {
          std::lock_guard lock(mutex);
          tasks.swap(queued);
        }
        for (auto& task : tasks) task();
        return !received_.empty();
      },
      5s));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].value.FindValue("Event.hint")->Text(), "x");
}

}  // namespace

namespace {

TEST_F(StreamTest, AnOwnerThatFallsBehindHasTheStreamDroppedAndCanReconnect) {
  // An owner that runs nothing while the texts come: each one waits for it.
  std::mutex mutex;  // the dispatcher is called from the stream's thread
  std::vector<std::function<void()>> held;
  auto held_count = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };
  api_.SetEventDispatcher([&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(task));
  });
  Activate();
  const std::string big = R"({"Event":{"hint":")" + std::string(1 << 20, 'x') + R"("}})";
  const std::size_t flood = kMaxWebSocketBacklogBytes / big.size() + 8;
  for (std::size_t i = 0; i < flood; ++i) sim_.PushStreamText(big);
  // Until the stream has gone quiet: all texts held, or the connection dropped.
  std::size_t seen = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  const auto limit = quiet_since + 60s;
  while (std::chrono::steady_clock::now() < limit &&
         std::chrono::steady_clock::now() - quiet_since < 1s) {
    std::this_thread::sleep_for(50ms);
    if (held_count() != seen) {
      seen = held_count();
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex);
    tasks.swap(held);
  }
  std::vector<std::string> errors;
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  }
  EXPECT_FALSE(api_.ipeWSC->Connected);
  EXPECT_LT(received_.size(), flood);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("the events were not taken in time"), std::string::npos) << errors[0];

  // The owner's reconnection gets a stream that works.
  std::shared_ptr<platform::MessageLoop> loop = platform::MessageLoop::Current().Shared();
  api_.SetEventDispatcher([loop](std::function<void()> task) { loop->Post(std::move(task)); });
  received_.clear();
  Activate();
  sim_.PushStreamText(R"({"Event":{"hint":"after"}})");
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(received_[0].value.FindValue("Event.hint")->Text(), "after");
}

// A TLS server whose certificate nobody trusts: openssl's own test server.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    kivra_test::MakeCertificate(dir_);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::close(fd);
    server_ = std::make_unique<kivra_test::ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
            "-cert", dir_.str() + "/cert.pem", "-key", dir_.str() + "/cert.key", "-www"},
        dir_.path() / "server.log");
    if (!server_->WaitForOutput("ACCEPT", 10s)) throw std::runtime_error(server_->Output());
  }
  int port() const { return port_; }

 private:
  kivra_test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<kivra_test::ChildProcess> server_;
};

TEST(WebSocketCertificateTest, TheHandlerSeesTheRefusalAndCannotOverturnIt) {
  UntrustedTlsServer server;
  std::vector<std::string> statuses;
  std::vector<std::string> steps;
  TWebSocketEvents events;
  events.SSLServerAuthentication = [&](const std::string&, const std::string&,
                                       const std::string& status, bool& accept) {
    statuses.push_back(status);
    accept = true;
  };
  events.ConnectionStatus = [&](const std::string& event, std::int32_t, const std::string&) {
    steps.push_back(event);
  };
  TKivraWebSocketClient client;
  TWebSocketConnectResult result =
      client.Connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/wsapi", 5s, events);
  EXPECT_NE(result.StatusCode, 0);
  ASSERT_FALSE(statuses.empty()) << result.Description;
  EXPECT_NE(statuses[0], "OK");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "SSL handshake complete"), 0)
      << "the handshake went on past a certificate nobody trusts";
}

// A trusted TLS WebSocket peer: tls_ws_server.py with a certificate trusted
// through SSL_CERT_FILE.
class TrustedTlsWebSocketServer {
 public:
  TrustedTlsWebSocketServer() {
    kivra_test::MakeCertificate(dir_);
    server_ = std::make_unique<kivra_test::ChildProcess>(
        std::vector<std::string>{KIVRA_PYTHON3,
                                 std::string(KIVRA_SOURCE_DIR) + "/tests/support/tls_ws_server.py",
                                 cert(), dir_.str() + "/cert.key"},
        dir_.path() / "server.log");
    if (!server_->WaitForOutput("PORT ", 10s)) throw std::runtime_error(server_->Output());
    const std::string out = server_->Output();
    port_ = std::stoi(out.substr(out.find("PORT ") + 5));
  }
  std::string cert() const { return dir_.str() + "/cert.pem"; }
  int port() const { return port_; }
  const kivra_test::ChildProcess& process() const { return *server_; }

 private:
  kivra_test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<kivra_test::ChildProcess> server_;
};

TEST(WebSocketTlsTest, TextsOfEverySizeTravelBothWaysAndTheCloseHandshakeEnds) {
  TrustedTlsWebSocketServer server;
  kivra_test::ScopedEnv trust({{"SSL_CERT_FILE", server.cert()}});
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> texts;
  std::vector<std::string> steps;
  std::vector<std::string> problems;
  TWebSocketEvents events;
  events.ConnectionStatus = [&](const std::string& event, std::int32_t, const std::string&) {
    std::lock_guard lock(mutex);
    steps.push_back(event);
  };
  events.DataIn = [&](std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
    arrived.notify_all();
  };
  events.Error = [&](std::int32_t code, const std::string& description) {
    std::lock_guard lock(mutex);
    problems.push_back(std::to_string(code) + " " + description);
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return texts.size() >= count; });
  };

  TKivraWebSocketClient client;
  TWebSocketConnectResult result =
      client.Connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/wsapi", 5s, events);
  ASSERT_EQ(result.StatusCode, 0) << result.Description << "\n" << server.process().Output();
  ASSERT_TRUE(wait_for(1));
  // Longer than a TLS record, and longer than the 16-bit frame length.
  const std::string large(300'000, 'x');
  client.SendText("ping", 5s);
  client.SendText(large, 5s);
  ASSERT_TRUE(wait_for(3)) << server.process().Output();
  client.Disconnect(5s);
  EXPECT_TRUE(server.process().WaitForOutput("closed 1000", 5s)) << server.process().Output();
  // An address is no host name: TLS forbids sending it as one.
  EXPECT_NE(server.process().Output().find("server name (none)"), std::string::npos)
      << server.process().Output();
  EXPECT_EQ(server.process().Output().find("server name 127"), std::string::npos)
      << server.process().Output();

  std::lock_guard lock(mutex);
  EXPECT_EQ(texts[0], "hello over tls");
  EXPECT_EQ(texts[1], "echo:ping");
  EXPECT_EQ(texts[2], "echo:" + large);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "SSL handshake complete"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "WebSocket handshake complete"), 1);
  EXPECT_TRUE(problems.empty()) << problems[0];
}

}  // namespace
