#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"

namespace {

using namespace api_client;
using kivra_test::BiostarFault;
using kivra_test::BiostarRequest;
using kivra_test::BiostarSim;

constexpr const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "secret", "user_id": "1", "name": "Administrator"},
             {"login_id": "quote\"back\\slash", "password": "p\"w\\d\n", "user_id": "2"}],
  "user_groups": [{"id": "1", "name": "All Users"},
                  {"id": "1002", "name": "Visitors", "parent_id": {"id": "1"}}],
  "cards": [{"id": "12", "card_id": "777"}],
  "users": [
    {"user_id": "65", "name": "Anna Puig", "email": "anna@example.com",
     "user_custom_fields": [{"custom_field": {"name": "Matrícula"}, "item": "1234ABC"}],
     "cards": [{"id": "12"}]},
    {"user_id": "66", "name": "Bernat Roca", "user_group_id": {"id": "1002"}},
    {"user_id": "2", "name": "Carla"}
  ],
  "event_types": [
    {"code": "4096", "name": "ENROLL_SUCCESS", "description": "enrolled"},
    {"code": "4352", "name": "UPDATE_AND_DELETE_X", "description": "both"},
    {"code": "4865", "name": "VERIFY_SUCCESS", "description": "none"}],
  "devices": [{"id": "541530887", "name": "BioEntry W2", "status": "1",
               "device_group_id": {"id": "1", "name": "All Devices"},
               "device_type_id": {"id": "7", "name": "BioEntry W2"}}],
  "doors": [{"id": "1", "name": "Main door"}, {"id": "2", "name": "Garage"}],
  "events": [{"id": "1", "datetime": "2024-05-01T08:00:00.00Z",
              "server_datetime": "2024-05-01T08:00:00.00Z", "event_type_id": {"code": "4865"},
              "device_id": {"id": "541530887", "name": "BioEntry W2"},
              "user_id": {"user_id": "65", "name": "Anna Puig"}, "hint": "1"}]
})";

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(const std::string& seed = kSeed) : sim_(seed) {
    api_.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  }

  void LoginAdmin() {
    TResponse r;
    api_.Login(r, sim_.url(), "admin", "secret");
    sim_.ClearRequests();
  }

  // The requests made since the last ClearRequests().
  std::vector<BiostarRequest> Requests() const { return sim_.Requests(); }
  BiostarRequest LastRequest() const {
    auto all = sim_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? BiostarRequest{} : all.back();
  }

  void Fault(int status, const std::string& body, const std::string& path = "") {
    BiostarFault f;
    f.status = status;
    f.body = body;
    f.path_contains = path;
    sim_.InjectFault(f);
  }

  BiostarSim sim_;
  TDM_KivraAPI api_;
};

// --- Session ---

TEST_F(ClientTest, WholeSyncSessionRunsOverOneConnectionWithTheSessionHeader) {
  TResponse r;
  api_.Login(r, sim_.url(), "admin", "secret");
  ASSERT_TRUE(r.ok);
  const std::string token = api_.bs_session_id;
  ASSERT_FALSE(token.empty());

  TUsers users;
  api_.getUsersParamsList(r, users, "");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(users.user.size(), 3u);
  EXPECT_EQ(users.Find("66"), 1);

  TUser anna;
  api_.getUser(r, anna, "65");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(anna.Cards.size(), 1u);

  const JsonValue* created = api_.postCard(r, 1, 10, "65198", "0");
  ASSERT_TRUE(r.ok) << r.message;
  const JsonValue* new_id = created->FindValue("CardCollection.rows[0].id");
  ASSERT_NE(new_id, nullptr);

  JsonBuilder body;
  body.StartObject().Key("User").StartObject().Key("cards").StartArray();
  body.StartObject().Key("id").String(anna.Cards[0].Id()).EndObject();
  body.StartObject().Key("id").String(new_id->Text()).EndObject();
  body.EndArray().EndObject().EndObject();
  api_.putUser(r, "65", body.str());
  ASSERT_TRUE(r.ok) << r.message;

  api_.Logout(r);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(api_.bs_session_id, "");
  EXPECT_EQ(api_.url, sim_.url());
  EXPECT_EQ(api_.login_id, "admin");
  EXPECT_EQ(api_.password, "secret");

  EXPECT_EQ(api_.ConnectionsMade(), 1);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::string> paths;
  for (const BiostarRequest& q : requests) {
    paths.push_back(q.method + " " + q.path);
    EXPECT_EQ(q.remote_port, requests[0].remote_port) << q.path;
    EXPECT_EQ(q.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(q.Header("Accept-Charset"), "utf-8, *;q=0.8");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"POST /api/login", "GET /api/users?", "GET /api/users/65",
                                      "POST /api/cards", "PUT /api/users/65", "POST /api/logout"}));
  EXPECT_FALSE(requests[0].Header("bs-session-id").has_value());
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("bs-session-id"), token) << requests[i].path;
  }
  EXPECT_EQ(sim_.CardNumbersOf("65"), (std::vector<std::string>{"777", "65198"}));
}

TEST_F(ClientTest, ConnectionOverloadBuildsTheBaseAddress) {
  TResponse r;
  api_.Login(r, false, "127.0.0.1", sim_.port_text(), "admin", "secret");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(api_.url, "http://127.0.0.1:" + sim_.port_text() + "/api/");
  EXPECT_EQ(LastRequest().path, "/api/login");
}

TEST_F(ClientTest, LoginBodyEscapesQuotesBackslashesAndControls) {
  TResponse r;
  api_.Login(r, sim_.url(), "quote\"back\\slash", "p\"w\\d\n");
  EXPECT_TRUE(r.ok);
  JsonValue sent = ParseJson(LastRequest().body);
  EXPECT_EQ(sent.ToJson(), R"({"User":{"login_id":"quote\"back\\slash","password":"p\"w\\d\n"}})");
}

struct RefusedLogin {
  const char* name;
  int status;  // 0: the simulator's own refusal (wrong password)
  const char* body;
  const char* code;

  friend void PrintTo(const RefusedLogin& c, std::ostream* os) { *os << c.name; }
};

class RefusedLoginTest : public ClientTest, public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(RefusedLoginTest, FailsWithInvalidLoginAndEndsTheSession) {
  TResponse r;
  api_.Login(r, sim_.url(), "admin", "secret");
  ASSERT_FALSE(api_.bs_session_id.empty());
  const RefusedLogin& c = GetParam();
  if (c.status != 0) Fault(c.status, c.body, "login");
  try {
    api_.Login(r, sim_.url(), "admin", c.status != 0 ? "secret" : "wrong");
    FAIL() << "login accepted";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "Invalid Login");
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(api_.bs_session_id, "");

  // The stored overload reads the same refusal without failing.
  if (c.status != 0) Fault(c.status, c.body, "login");
  EXPECT_NO_THROW(api_.Login(r));
  EXPECT_FALSE(r.ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLoginTest,
    ::testing::Values(RefusedLogin{"WrongPassword", 0, "", "101"},
                      RefusedLogin{"Status401", 401,
                                   R"({"Response":{"code":"10","message":"Login required."}})",
                                   "10"},
                      RefusedLogin{"Status200CodeNotZero", 200,
                                   R"({"Response":{"code":"1","message":"no"}})", "1"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, LogoutClearsTheSessionEvenWhenRefused) {
  LoginAdmin();
  Fault(401, R"({"Response":{"code":"10","message":"Login required."}})", "logout");
  TResponse r;
  api_.Logout(r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "10");
  EXPECT_EQ(api_.bs_session_id, "");
  // A later request carries an empty session header (which the simulator's HTTP
  // library records as absent) and is refused by the server.
  api_.getEventTypes(r);
  EXPECT_EQ(LastRequest().Header("bs-session-id").value_or(""), "");
  EXPECT_EQ(r.code, "10");
}

// --- Statuses and answers ---

struct StatusCase {
  const char* name;
  int status;
  const char* body;
  const char* error;  // nullptr: no error; otherwise the start of the message
  const char* code;   // the code read when there is no error

  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class StatusTest : public ClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, DecidesBetweenReadingAndFailing) {
  LoginAdmin();
  const StatusCase& c = GetParam();
  Fault(c.status, c.body, "event_types");
  TResponse r{true, "previous", "kept"};
  if (c.error == nullptr) {
    api_.getEventTypes(r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
  } else {
    try {
      api_.getEventTypes(r);
      FAIL() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    EXPECT_TRUE(r.ok) << "an error before the reading leaves the response unchanged";
    EXPECT_EQ(r.code, "previous");
    EXPECT_EQ(r.message, "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTest,
    ::testing::Values(
        StatusCase{"Status400IsRead", 400, R"({"Response":{"code":"20","message":"bad"}})", nullptr,
                   "20"},
        StatusCase{"Status401IsRead", 401, R"({"Response":{"code":"10","message":"login"}})",
                   nullptr, "10"},
        StatusCase{"Status500Fails", 500, R"({"Response":{"code":"0","message":"ok"}})",
                   "HTTPProtocolError:500", nullptr},
        StatusCase{"Status503Fails", 503, "not json at all", "HTTPProtocolError:503", nullptr},
        StatusCase{"Status404Fails", 404, R"({})", "HTTPProtocolError:404", nullptr},
        StatusCase{"Status302Fails", 302, R"({})", "HTTPProtocolError:302", nullptr},
        StatusCase{"BodyNotJson", 200, "<html>busy</html>", "Invalid JSON", nullptr},
        StatusCase{"BodyNotAnObject", 200, R"([{"Response":{"code":"0"}}])",
                   "The answer is not a JSON object", nullptr},
        StatusCase{"Status400NotJson", 400, "", "Invalid JSON", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

struct AnswerCase {
  const char* name;
  const char* body;
  bool ok;
  const char* code;
  const char* message;

  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class ReadResponseTest : public ClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ReadResponseTest, ReadsTheFirstResponseObject) {
  LoginAdmin();
  const AnswerCase& c = GetParam();
  Fault(200, c.body, "event_types");
  TResponse r{true, "previous", "kept"};
  api_.getEventTypes(r);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadResponseTest,
    ::testing::Values(
        AnswerCase{"CodeZeroAsNumber", R"({"Response":{"code":0,"message":"Success"}})", true, "0",
                   "Success"},
        AnswerCase{"CodeZeroAsText", R"({"Response":{"message":"Success","code":"0"}})", true, "0",
                   "Success"},
        AnswerCase{
            "TwoResponsesFirstWins",
            R"({"Response":{"code":"7","message":"first"},"Response":{"code":"0","message":"second"}})",
            false, "7", "first"},
        AnswerCase{"TwoResponsesFirstOk",
                   R"({"Response":{"code":"0","message":"first"},"Response":{"code":"9"}})", true,
                   "0", "first"},
        AnswerCase{"NoResponseKeepsCodeAndMessage", R"({"UserCollection":{}})", false, "previous",
                   "kept"},
        AnswerCase{"NameComparedWithCase", R"({"response":{"code":"0","message":"x"}})", false,
                   "previous", "kept"},
        AnswerCase{"DecimalZeroIsNotZero", R"({"Response":{"code":0.0}})", false, "0.0", "kept"},
        AnswerCase{"ResponseNotAnObject", R"({"Response":"0"})", false, "previous", "kept"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, TransportFailureCarriesTheTransportMessage) {
  TResponse r{true, "previous", "kept"};
  api_.bs_session_id = "token";
  api_.url = "http://127.0.0.1:1/api/";
  try {
    api_.Login(r);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(api_.bs_session_id, "token");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, "previous");
}

TEST_F(ClientTest, SlowAnswerEndsWithATimeOut) {
  LoginAdmin();
  api_.SetTimeouts(std::chrono::seconds(1), std::chrono::milliseconds(300));
  BiostarFault slow;
  slow.delay_ms = 1500;
  slow.path_contains = "event_types";
  sim_.InjectFault(slow);
  TResponse r;
  try {
    api_.getEventTypes(r);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

TEST_F(ClientTest, HttpsAddressOfAPlainServerFailsInTheTransport) {
  TResponse r;
  EXPECT_THROW(api_.Login(r, true, "127.0.0.1", sim_.port_text(), "admin", "secret"), ApiError);
  EXPECT_EQ(api_.bs_session_id, "");
}

TEST_F(ClientTest, OnlyHttpAndHttpsAddressesAreUsed) {
  TResponse r;
  EXPECT_THROW(api_.Login(r, "file:///etc/", "admin", "secret"), ApiError);
}

TEST_F(ClientTest, SessionLockKeepsTwoCyclesApart) {
  auto cycle = [this] {
    TDM_KivraAPI& api = api_;
    for (int i = 0; i < 5; ++i) {
      auto lock = api.LockSession();
      TResponse r;
      TUsers users;
      api.Login(r, sim_.url(), "admin", "secret");
      api.getUsersList(r, users, 1);
      api.Logout(r);
    }
  };
  sim_.ClearRequests();
  std::thread a(cycle);
  std::thread b(cycle);
  a.join();
  b.join();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 30u);
  for (std::size_t i = 0; i < requests.size(); i += 3) {
    EXPECT_EQ(requests[i].path, "/api/login");
    EXPECT_EQ(requests[i + 1].path, "/api/users?limit=0&group_id=1");
    EXPECT_EQ(requests[i + 2].path, "/api/logout");
    EXPECT_EQ(requests[i + 1].status, 200);
    EXPECT_EQ(requests[i + 2].status, 200);
  }
}

// --- Users ---

TEST_F(ClientTest, UserListingWithEmptyParametersAsksForAllUsers) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  const JsonValue* answer = api_.getUsersParamsList(r, users, "");
  EXPECT_EQ(LastRequest().path, "/api/users?");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(answer, &api_.EmptyAnswer());
  ASSERT_EQ(users.user.size(), 3u);
  EXPECT_EQ(users.user[0].UserId(), "65");
  ASSERT_EQ(users.user[0].CampsAfegits.size(), 1u);
  EXPECT_EQ(users.user[0].CampsAfegits[0].Id(), "Matrícula");
  EXPECT_EQ(users.user[0].CampsAfegits[0].Name(), "1234ABC");
}

TEST_F(ClientTest, UserListingWithTotalZeroAddsNoUser) {
  LoginAdmin();
  Fault(200, R"({"UserCollection":{"total":"0","rows":[{"user_id":"9"}]},"Response":{"code":"0"}})",
        "users");
  TResponse r;
  TUsers users;
  api_.getUsersParamsList(r, users, "");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(users.user.empty());
}

TEST_F(ClientTest, RefusedUserListingReturnsTheEmptyAnswer) {
  TResponse r;
  TUsers users;
  api_.url = sim_.url();  // no session: the server refuses
  EXPECT_EQ(api_.getUsersParamsList(r, users, ""), &api_.EmptyAnswer());
  EXPECT_EQ(api_.getUsersList(r, users, 1), &api_.EmptyAnswer());
  EXPECT_EQ(api_.getUsersList(r, users, std::string("Anna")), &api_.EmptyAnswer());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(users.user.empty());
  EXPECT_TRUE(api_.EmptyAnswer().IsObject());
  EXPECT_TRUE(api_.EmptyAnswer().Members().empty());
}

TEST_F(ClientTest, UserListingErrorsCarryAddressAnswerAndCause) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  Fault(500, "{}", "users");
  try {
    api_.getUsersParamsList(r, users, "limit=5");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), sim_.url() + "users?limit=5\r\n\r\nHTTPProtocolError:500");
  }
  const std::string bad =
      R"({"UserCollection":{"total":"2","rows":[{"user_id":"9"},{"card_count":"x"}]},"Response":{"code":"0"}})";
  Fault(200, bad, "users");
  try {
    api_.getUsersParamsList(r, users, "");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), sim_.url() + "users?\r\n" + ParseJson(bad).ToJson() +
                                         "\r\n'x' is not a valid integer value");
  }
  ASSERT_EQ(users.user.size(), 2u) << "users appended before the error stay";
  EXPECT_EQ(users.user[0].UserId(), "9");
}

TEST_F(ClientTest, GroupListingAsksForTheGroupAndPrefixesErrorsWithOne) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  api_.getUsersList(r, users, 1002);
  EXPECT_EQ(LastRequest().path, "/api/users?limit=0&group_id=1002");
  ASSERT_EQ(users.user.size(), 1u);
  EXPECT_EQ(users.user[0].UserId(), "66");

  Fault(500, "{}", "users");
  try {
    api_.getUsersList(r, users, 1);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "1HTTPProtocolError:500");
  }
  EXPECT_EQ(LastRequest().path, "/api/users?limit=0&group_id=1");
}

TEST_F(ClientTest, SearchListingSendsItsBody) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  api_.getUsersList(r, users, std::string("bern\"at"));
  BiostarRequest q = LastRequest();
  EXPECT_EQ(q.method + " " + q.path, "POST /api/v2/users/search");
  EXPECT_EQ(ParseJson(q.body).ToJson(),
            R"({"limit":0,"search_text":"bern\"at","user_group_id":"1","order_by":"name:false"})");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(users.user.empty());
  api_.getUsersList(r, users, std::string("bern"));
  ASSERT_EQ(users.user.size(), 1u);
  EXPECT_EQ(users.user[0].Name(), "Bernat Roca");
}

TEST_F(ClientTest, GetUserLoadsTheRecordWithCardsAndFields) {
  LoginAdmin();
  TResponse r;
  TUser anna;
  api_.getUser(r, anna, "65");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(anna.Name(), "Anna Puig");
  EXPECT_EQ(anna.Email(), "anna@example.com");
  ASSERT_EQ(anna.Cards.size(), 1u);
  EXPECT_EQ(anna.Cards[0].Id(), "12");
  EXPECT_EQ(anna.Cards[0].CardId(), "777");
  ASSERT_EQ(anna.CampsAfegits.size(), 1u);
  EXPECT_EQ(DateToISO8601(anna.StartDatetime()), "2001-01-01T00:00:00.000Z");

  TUser unknown;
  unknown.SetName("unchanged");
  api_.getUser(r, unknown, "404404");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(unknown.Name(), "unchanged");
  EXPECT_TRUE(unknown.Cards.empty());
}

TEST_F(ClientTest, GetUserAsTextReturnsTheUserObjectOrFails) {
  LoginAdmin();
  JsonValue user = ParseJson(api_.getUser("66"));
  EXPECT_EQ(user.Get("user_id")->Text(), "66");
  EXPECT_EQ(user.FindValue("user_group_id.id")->Text(), "1002");
  try {
    api_.getUser("404404");
    FAIL();
  } catch (const ApiError& e) {
    std::string message = e.what();
    ASSERT_EQ(message.rfind("ERROR: JSON->", 0), 0u) << message;
    JsonValue answer = ParseJson(message.substr(13));
    EXPECT_NE(answer.FindValue("Response.code")->Text(), "0");
  }
}

struct HostileId {
  const char* name;
  const char* user_id;
  const char* path;

  friend void PrintTo(const HostileId& c, std::ostream* os) { *os << c.name; }
};

class HostileUserIdTest : public ClientTest, public ::testing::WithParamInterface<HostileId> {};

TEST_P(HostileUserIdTest, StaysInsideItsPathSegment) {
  LoginAdmin();
  TResponse r;
  TUser user;
  try {
    api_.getUser(r, user, GetParam().user_id);
    EXPECT_FALSE(r.ok) << "no such user";
  } catch (const ApiError& e) {
    // A path the server does not serve is an error status; either way no user.
    EXPECT_STREQ(e.what(), "HTTPProtocolError:404");
  }
  EXPECT_EQ(user.UserId(), "");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, GetParam().path);
  EXPECT_FALSE(requests[0].Header("X-Injected").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileUserIdTest,
    ::testing::Values(
        HostileId{"Slash", "65/../../sim/state", "/api/users/65%2F%2E%2E%2F%2E%2E%2Fsim%2Fstate"},
        HostileId{"DotDot", "..", "/api/users/%2E%2E"},
        HostileId{"CrLfHeader", "65\r\nX-Injected: 1", "/api/users/65%0D%0AX-Injected%3A%201"},
        HostileId{"QueryAndFragment", "65?x=1#y", "/api/users/65%3Fx%3D1%23y"},
        HostileId{"PercentAndBlank", "6 5%41", "/api/users/6%205%2541"}),
    [](const auto& p) { return std::string(p.param.name); });

// Accepts one connection on 127.0.0.1 and keeps the raw bytes of the request
// head, so a test sees exactly what went on the wire.
class RawHttpCapture {
 public:
  RawHttpCapture() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      send(c, answer, sizeof answer - 1, 0);
      close(c);
    });
  }
  ~RawHttpCapture() {
    if (thread_.joinable()) {
      shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  // Waits for the exchange to end.
  std::string Head() {
    thread_.join();
    return head_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

struct CrLfCase {
  const char* name;
  bool put;

  friend void PrintTo(const CrLfCase& c, std::ostream* os) { *os << c.name; }
};

class CrLfUserIdTest : public ::testing::TestWithParam<CrLfCase> {};

TEST_P(CrLfUserIdTest, CannotAddAHeader) {
  RawHttpCapture capture;
  TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  api.url = capture.url();
  TResponse r;
  const std::string id = "65\r\nX-Injected: 1\r\n\r\nGET /api/logout HTTP/1.1";
  if (GetParam().put) {
    api.putUser(r, id, R"({"User":{}})");
  } else {
    TUser user;
    api.getUser(r, user, id);
  }
  std::string head = capture.Head();
  std::string first_line = head.substr(0, head.find("\r\n"));
  EXPECT_EQ(first_line, std::string(GetParam().put ? "PUT" : "GET") +
                            " /api/users/65%0D%0AX-Injected%3A%201%0D%0A%0D%0AGET%20%2Fapi%2Flogout"
                            "%20HTTP%2F1%2E1 HTTP/1.1");
  EXPECT_EQ(head.find("X-Injected:"), std::string::npos) << head;
}

INSTANTIATE_TEST_SUITE_P(Cases, CrLfUserIdTest,
                         ::testing::Values(CrLfCase{"GetUser", false}, CrLfCase{"PutUser", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, DeleteUserIdCannotAddMoreIds) {
  LoginAdmin();
  TResponse r;
  api_.delUser(r, "65&id=66");
  EXPECT_EQ(LastRequest().path, "/api/users?id=65%26id%3D66");
  api_.delUser(r, "65\r\nX-Injected: 1");
  EXPECT_EQ(LastRequest().path, "/api/users?id=65%0D%0AX-Injected%3A%201");
  EXPECT_FALSE(LastRequest().Header("X-Injected").has_value());
  TUser still;
  api_.getUser(r, still, "66");
  EXPECT_TRUE(r.ok) << "user 66 must still exist";
  api_.delUser(r, "66");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(LastRequest().method + " " + LastRequest().path, "DELETE /api/users?id=66");
}

TEST_F(ClientTest, ParametersKeepTheirQueryButCannotBreakTheRequest) {
  LoginAdmin();
  TResponse r;
  TUsers users;
  api_.getUsersParams(r, "limit=1&offset=0&x=%41");
  EXPECT_EQ(LastRequest().path, "/api/users?limit=1&offset=0&x=%41");
  api_.getUsersParams(r, "limit=1\r\nX-Injected: 1#frag");
  EXPECT_EQ(LastRequest().path, "/api/users?limit=1%0D%0AX-Injected:%201%23frag");
  EXPECT_FALSE(LastRequest().Header("X-Injected").has_value());
}

TEST_F(ClientTest, AddUserOfANewRecordSendsTheDefaults) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("70");
  user.SetName("Dani.Vila");
  user.SetEmail("   ");
  user.UserGroup.SetId("1");
  api_.addUser(r, user);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(LastRequest().method + " " + LastRequest().path, "POST /api/users");
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(),
            R"({"User":{"user_id":"70","name":"Dani Vila","phone":"","user_group_id":{"id":1},)"
            R"("disabled":"false","start_datetime":"2001-01-01T00:00:00.000Z",)"
            R"("expiry_datetime":"2001-01-01T23:59:00.000Z"}})");
  EXPECT_EQ(user.Name(), "Dani Vila");
  EXPECT_EQ(DateToISO8601(user.ExpiryDatetime()), "2001-01-01T23:59:00.000Z");
}

TEST_F(ClientTest, AddUserSendsEmailAndCardsInOrder) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("71");
  user.SetEmail(" e@x.com ");
  user.UserGroup.SetId("1002");
  user.SetStartDatetime(EncodeDateTime(2040, 1, 2, 3, 4, 5, 678));
  user.Cards.emplace_back().SetId("20");
  user.Cards.emplace_back().SetId("12");
  api_.addUser(r, user);
  JsonValue sent = ParseJson(LastRequest().body);
  EXPECT_EQ(sent.FindValue("User.email")->Text(), " e@x.com ");
  EXPECT_EQ(sent.FindValue("User.start_datetime")->Text(), "2040-01-02T03:04:05.678Z")
      << "no upper limit when adding";
  EXPECT_EQ(sent.FindValue("User.cards")->ToJson(), R"([{"id":"20"},{"id":"12"}])");
}

TEST_F(ClientTest, AddUserRefusesAGroupIdThatIsNotANumber) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("72");
  user.UserGroup.SetId("1},\"admin\":{\"id\":1");
  EXPECT_THROW(api_.addUser(r, user), ApiError);
  EXPECT_TRUE(Requests().empty()) << "nothing is sent";
}

TEST_F(ClientTest, PutUserFlagsClampDatesAndFilterFields) {
  LoginAdmin();
  TResponse r;
  TUser user;
  user.SetUserId("65");
  user.SetName("A.n'n\"a");
  user.SetPhoneNumber("+34 600-11 12");
  user.SetStartDatetime(EncodeDateTime(2035, 6, 1, 10, 0, 0, 0));
  user.SetExpiryDatetime(EncodeDateTime(1999, 6, 1));

  api_.putUser(r, user, false, false, true, false, false, false, false);
  EXPECT_EQ(LastRequest().method + " " + LastRequest().path, "PUT /api/users/65");
  EXPECT_EQ(LastRequest().body, R"({"User":{"phone":"+346001112"}})");
  EXPECT_EQ(DateToISO8601(user.StartDatetime()), "2030-12-31T00:00:00.000Z")
      << "changed even without its flag";
  EXPECT_EQ(DateToISO8601(user.ExpiryDatetime()), "2001-01-01T23:59:00.000Z");
  EXPECT_EQ(user.Name(), "A n n a");

  api_.putUser(r, user, true, false, false, false, false, true, true);
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(),
            R"({"User":{"name":"A n n a","start_datetime":"2030-12-31T00:00:00.000Z",)"
            R"("expiry_datetime":"2001-01-01T23:59:00.000Z"}})");
  EXPECT_TRUE(r.ok) << r.message;

  user.SetExpiryDatetime(EncodeDateTime(2031, 1, 1));
  api_.putUser(r, user, false, false, false, false, false, false, true);
  EXPECT_EQ(LastRequest().body, R"({"User":{"expiry_datetime":"2030-12-31T23:59:00.000Z"}})");

  api_.putUser(r, user, false, false, false, false, false, false, false);
  EXPECT_EQ(LastRequest().body, R"({"User":{}})");
}

TEST_F(ClientTest, PutUserFlagsErrorCarriesTheBody) {
  LoginAdmin();
  Fault(500, "{}", "users/65");
  TResponse r;
  TUser user;
  user.SetUserId("65");
  user.SetDisabled("true");
  try {
    api_.putUser(r, user, false, false, false, false, true, false, false);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), R"(HTTPProtocolError:500[{"User":{"disabled":"true"}}])");
  }
}

TEST_F(ClientTest, PutUserFieldWritesOneEscapedMember) {
  LoginAdmin();
  TResponse r;
  api_.putUser(r, "66", "name", "Bernat \"B\" Roca");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(), R"({"User":{"name":"Bernat \"B\" Roca"}})");
  TUser back;
  api_.getUser(r, back, "66");
  EXPECT_EQ(back.Name(), "Bernat \"B\" Roca");
}

// --- Cards ---

TEST_F(ClientTest, PostCardSendsTypesAsTextAndTheFormat) {
  LoginAdmin();
  TResponse r;
  api_.postCard(r, 1, 10, "65198", "3");
  EXPECT_EQ(LastRequest().body,
            R"({"CardCollection":{"rows":[{"card_type":{"id":"1","type":"10"},"card_id":"65198",)"
            R"("display_card_id":"65198","idDel":false,"wiegand_format_id":{"id":"3"}}]}})");
  EXPECT_FALSE(r.ok) << "the simulator knows no format 3";
}

TEST_F(ClientTest, PostCardAsTextGivesTheNewRecordId) {
  LoginAdmin();
  TResponse r;
  std::string new_id = "stale";
  std::string text = api_.postCard(r, new_id, 1, 10, "123456", "0");
  EXPECT_TRUE(r.ok);
  ASSERT_FALSE(new_id.empty());
  EXPECT_EQ(ParseJson(text).FindValue("CardCollection.rows[0].card_id")->Text(), "123456");

  TCard card;
  api_.getCard(r, card, "123456");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(card.Id(), new_id);

  api_.postCard(r, new_id, 1, 10, "123456", "0");
  EXPECT_FALSE(r.ok) << "the number exists";
  EXPECT_EQ(new_id, "");

  Fault(200, R"({"CardCollection":{"total":"0","rows":[]},"Response":{"code":"0"}})", "cards");
  new_id = "stale";
  api_.postCard(r, new_id, 1, 10, "999", "0");
  EXPECT_FALSE(r.ok) << "an answer without cards";
  EXPECT_EQ(new_id, "");
}

TEST_F(ClientTest, GetCardsReadsTheTotal) {
  LoginAdmin();
  TResponse r;
  std::int32_t total = -1;
  api_.getCards(r, total, 0, 10);
  EXPECT_EQ(LastRequest().path, "/api/cards?offset=0&limit=10");
  EXPECT_EQ(total, 1);
  Fault(200, R"({"Response":{"code":"0"}})", "cards");
  api_.getCards(r, total, 0, 10);
  EXPECT_EQ(total, 0);
  Fault(200, R"({"CardCollection":{"total":"many"},"Response":{"code":"0"}})", "cards");
  EXPECT_THROW(api_.getCards(r, total, 0, 10), ApiError);
}

std::string CardSeed(int count) {
  std::string cards;
  for (int i = 1; i <= count; ++i) {
    if (!cards.empty()) cards += ",";
    cards += R"({"id":")" + std::to_string(i) + R"(","card_id":"9)" + std::to_string(i) + "\"}";
  }
  std::string holder = count >= 421 ? R"(,"users":[{"user_id":"5","cards":[{"id":"421"}]}])" : "";
  return R"({"cards":[)" + cards + "]" + holder + "}";
}

struct CardSearch {
  const char* name;
  int cards;
  const char* wanted;
  bool found;
  std::vector<std::string> paths;

  friend void PrintTo(const CardSearch& c, std::ostream* os) { *os << c.name; }
};

class GetCardTest : public ::testing::TestWithParam<CardSearch> {};

TEST_P(GetCardTest, ReadsPagesOf200UntilFound) {
  const CardSearch& c = GetParam();
  BiostarSim sim(CardSeed(c.cards));
  TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  TResponse r;
  api.Login(r, sim.url(), "admin", "admin");
  sim.ClearRequests();
  TCard card;
  const JsonValue* row = api.getCard(r, card, c.wanted);
  std::vector<std::string> paths;
  for (const BiostarRequest& q : sim.Requests()) paths.push_back(q.path);
  EXPECT_EQ(paths, c.paths);
  EXPECT_EQ(r.ok, c.found);
  if (c.found) {
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Get("card_id")->Text(), c.wanted);
    EXPECT_EQ(card.Id(), "421");
    EXPECT_EQ(card.CardId(), c.wanted);
    EXPECT_EQ(card.UserId(), "5");
    EXPECT_TRUE(card.IsAssigned());
  } else {
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(card.Id(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetCardTest,
                         ::testing::Values(CardSearch{"FoundOnThirdPage",
                                                      450,
                                                      "9421",
                                                      true,
                                                      {"/api/cards?offset=0&limit=200",
                                                       "/api/cards?offset=200&limit=200",
                                                       "/api/cards?offset=400&limit=200"}},
                                           CardSearch{"MissingInExactlyTwoPages",
                                                      400,
                                                      "nope",
                                                      false,
                                                      {"/api/cards?offset=0&limit=200",
                                                       "/api/cards?offset=200&limit=200"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, GetCardOfARefusedPageReturnsTheEmptyAnswer) {
  TResponse r;
  TCard card;
  api_.url = sim_.url();
  EXPECT_EQ(api_.getCard(r, card, "777"), &api_.EmptyAnswer());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "10");
}

// --- Directory and events ---

struct FilterCase {
  const char* name;
  std::vector<std::string> filter;
  std::vector<std::string> names;

  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class EventTypeFilterTest : public ClientTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(EventTypeFilterTest, AdmitsEachTypeOnce) {
  LoginAdmin();
  TResponse r;
  TEventTypes types;
  const JsonValue* answer = api_.getEventTypesList(r, types, GetParam().filter);
  EXPECT_NE(answer, nullptr);
  EXPECT_EQ(LastRequest().path, "/api/event_types");
  std::vector<std::string> names;
  for (const TEventType& t : types.eventTypes) names.push_back(t.Name());
  EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventTypeFilterTest,
                         ::testing::Values(FilterCase{"SettingsFilter",
                                                      {"UPDATE_", "ENROLL_", "DELETE_"},
                                                      {"ENROLL_SUCCESS", "UPDATE_AND_DELETE_X"}},
                                           FilterCase{
                                               "OtherLetterCase", {"update_", "enroll_"}, {}},
                                           FilterCase{"EmptyFilterList", {}, {}},
                                           FilterCase{"EmptyFilterText", {""}, {}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, EventTypesLoadAndRefusalGivesNoObject) {
  LoginAdmin();
  TResponse r;
  TEventTypes types;
  api_.getEventTypesList(r, types, {"ENROLL_"});
  ASSERT_EQ(types.eventTypes.size(), 1u);
  EXPECT_EQ(types.eventTypes[0].Code(), 4096);
  EXPECT_EQ(types.eventTypes[0].Description(), "enrolled");

  TEventTypes none;
  api_.bs_session_id = "unknown";
  EXPECT_EQ(api_.getEventTypesList(r, none, {"ENROLL_"}), nullptr);
  EXPECT_TRUE(none.eventTypes.empty());
}

TEST_F(ClientTest, WiegandFormatsListTheServerFormats) {
  LoginAdmin();
  TResponse r;
  TWiegandFormats formats;
  api_.getWiegandFormats(r, formats);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(LastRequest().path, "/api/cards/wiegand_formats");
  ASSERT_EQ(formats.wiegandFormat.size(), 2u);
  EXPECT_EQ(formats.wiegandFormat[0].Id(), "0");
  EXPECT_EQ(formats.wiegandFormat[0].Name(), "26 bit SIA Standard-H10301");
  EXPECT_EQ(formats.wiegandFormat[0].Length(), 26);
  EXPECT_EQ(formats.wiegandFormat[1].Length(), 37);
}

TEST_F(ClientTest, UserGroupsDevicesAndDoors) {
  LoginAdmin();
  TResponse r;
  TUserGroups groups;
  api_.getUserGroups(r, groups);
  EXPECT_EQ(LastRequest().body, "{}");
  EXPECT_EQ(groups.FindId("Visitors"), "1002");

  api_.addUserGroups(r, "Staff \"A\"", "1002");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(LastRequest().body, R"({"UserGroup":{"parent_id":{"id":1002},"name":"Staff \"A\""}})");
  EXPECT_THROW(api_.addUserGroups(r, "x", "1,\"y\":2"), ApiError);

  T2UserGroups groups2;
  api_.Kivra_getUserGroups(r, groups2);
  ASSERT_EQ(groups2.userGroup.size(), 3u);
  EXPECT_EQ(groups2.userGroup[1].ParentId(), "1");
  EXPECT_EQ(groups2.userGroup[2].Name(), "Staff \"A\"");
  EXPECT_EQ(groups2.userGroup[2].ParentId(), "1002");

  TDevices devices;
  EXPECT_NE(api_.getDevicesList(r, devices), &api_.EmptyAnswer());
  ASSERT_EQ(devices.device.size(), 1u);
  EXPECT_EQ(devices.device[0].DeviceType.Name(), "BioEntry W2");

  std::vector<TIdName> doors;
  api_.DoorList(r, doors);
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(),
            R"({"limit":1000,"search_text":"","door_group_id":"1","order_by":"name:false"})");
  ASSERT_EQ(doors.size(), 2u);
  EXPECT_EQ(doors[1].Name(), "Garage");

  api_.DoorOpen(r, 2);
  EXPECT_EQ(LastRequest().body, R"({"DoorCollection":{"total":1,"rows":[{"id":2}]}})");
  EXPECT_TRUE(r.ok);
}

TEST_F(ClientTest, EventSearchBodies) {
  LoginAdmin();
  TResponse r;
  std::vector<TMarcatge> events;
  api_.getEvents(r, events, "", "541530887", "4865, 4866");
  EXPECT_EQ(LastRequest().body, R"({"Query":{"limit":3000,"conditions":[)"
                                R"({"column":"device_id","operator":0,"values":["541530887"]},)"
                                R"({"column":"event_type_id","operator":2,"values":[4865,4866]}],)"
                                R"("orders":[{"column":"datetime","descending":false}]}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].User.Id(), "65");

  api_.getEvents(r, events, "2024-01-01T00:00:00.000Z", "541530887", "4865");
  JsonValue since = ParseJson(LastRequest().body);
  const JsonValue* conditions = since.FindValue("Query.conditions");
  ASSERT_EQ(conditions->Items().size(), 3u);
  EXPECT_EQ(conditions->Items()[0].ToJson(),
            R"({"column":"datetime","operator":5,"values":["2024-01-01T00:00:00.000Z"]})");

  api_.getEvents(r, events, "2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z", "541530887", "4865",
                 true);
  JsonValue range = ParseJson(LastRequest().body);
  EXPECT_EQ(
      range.FindValue("Query.conditions[0]")->ToJson(),
      R"({"column":"datetime","operator":3,"values":["2024-01-01T00:00:00Z","2024-12-31T00:00:00Z"]})");
  EXPECT_EQ(range.FindValue("Query.orders[0].descending")->Text(), "true");

  sim_.ClearRequests();
  EXPECT_THROW(api_.getEvents(r, events, "", "1", "1],\"limit\":[5"), ApiError);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ClientTest, RefusedEventSearchReadsNoRows) {
  LoginAdmin();
  Fault(400, R"({"EventCollection":{"rows":[{"id":"5"}]},"Response":{"code":"20","message":"no"}})",
        "events");
  TResponse r;
  std::vector<TMarcatge> events;
  api_.getEvents(r, events, "", "1", "1");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(events.empty());
}

// --- Field filters ---

struct FilterText {
  const char* name;
  const char* input;
  const char* name_filtered;
  const char* phone_filtered;

  friend void PrintTo(const FilterText& c, std::ostream* os) { *os << c.name; }
};

class FieldFilters : public ::testing::TestWithParam<FilterText> {};

TEST_P(FieldFilters, ReplaceAndKeep) {
  EXPECT_EQ(TDM_KivraAPI::FieldName_AllowedCharacters(GetParam().input), GetParam().name_filtered);
  EXPECT_EQ(TDM_KivraAPI::FieldPhone_AllowedCharacters(GetParam().input),
            GetParam().phone_filtered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldFilters,
    ::testing::Values(FilterText{"NameMarks", "J.R. O'Neil \"Jr\"", "J R  O Neil  Jr ", ""},
                      FilterText{"Phone", "+34 600-111.222", "+34 600-111 222", "+34600111222"},
                      FilterText{"Empty", "", "", ""},
                      FilterText{"NothingLeft", "tel: none", "tel: none", ""},
                      FilterText{"PlusInside", "00+1 (555)", "00+1 (555)", "00+1555"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
