#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"
#include "client_fixture.h"

namespace {

using namespace client_test;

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

}  // namespace
