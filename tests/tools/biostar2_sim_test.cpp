// The Biostar2 simulator's own behaviour over real HTTP: what the client never reaches.

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "biostar_sim.h"
#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {
namespace {

constexpr const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "Adm1n!"},
             {"login_id": "operator", "password": "0per"}],
  "user_groups": [{"id": 1, "name": "All Users"},
                  {"id": 1002, "name": "Visitors"},
                  {"id": 1003, "name": "Night shift", "parent_id": {"id": 1002}}],
  "cards": [{"id": 12, "card_id": "777"}, {"id": "13", "card_id": "888"}],
  "users": [
    {"user_id": "65", "name": "Anna", "start_datetime": "2024-05-01T10:00:00+02:00",
     "user_custom_fields": [{"custom_field": {"name": "Matrícula"}, "item": "1234ABC"}],
     "cards": [{"id": 12}]},
    {"user_id": "7", "name": "Bo", "user_group_id": {"id": 1003},
     "custom_fields": {"Matrícula": "9999ZZZ"}, "cards": [{"id": "13"}]},
    {"user_id": "8", "name": "Cai", "user_group_id": {"id": 1002}}
  ],
  "event_types": [{"code": 4096, "name": "ENROLL_SUCCESS", "alterable": false, "enable_alert": true}],
  "devices": [{"id": 541530887, "name": "BioEntry W2", "status": 1}],
  "doors": [{"id": 1, "name": "Main door"}],
  "events": [{"id": 1, "datetime": "2024-05-01T08:00:00Z", "device_id": {"id": 541530887},
              "event_type_id": {"code": 4865}}]
})";

struct Reply {
  int status = 0;
  std::string session;
  rapidjson::Document json;
  std::string body;
};

// One keep-alive connection to the simulator's API.
class Api {
 public:
  explicit Api(const BiostarSim& sim) : client_("127.0.0.1", sim.port()) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
    client_.set_connection_timeout(std::chrono::seconds(2));
    client_.set_read_timeout(std::chrono::seconds(5));
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    httplib::Headers headers;
    if (!session.empty()) headers.emplace("bs-session-id", session);
    const std::string full = "/api/" + path;
    httplib::Result r = method == "GET"    ? client_.Get(full, headers)
                        : method == "POST" ? client_.Post(full, headers, body, "application/json")
                        : method == "PUT"  ? client_.Put(full, headers, body, "application/json")
                                           : client_.Delete(full, headers);
    if (!r) throw std::runtime_error(method + " " + path + ": " + httplib::to_string(r.error()));
    Reply reply;
    reply.status = r->status;
    reply.session = r->get_header_value("bs-session-id");
    reply.body = r->body;
    reply.json.Parse(r->body.c_str(), r->body.size());
    return reply;
  }

  Reply Login(const std::string& login_id, const std::string& password) {
    Reply r = Call("POST", "login",
                   R"({"User":{"login_id":")" + login_id + R"(","password":")" + password + "\"}}");
    if (r.status == 200) session = r.session;
    return r;
  }

  std::string session;

 private:
  httplib::Client client_;
};

std::string Code(const Reply& r) {
  if (r.json.HasParseError() || !r.json.IsObject() || !r.json.HasMember("Response")) return "-";
  return r.json["Response"]["code"].GetString();
}

std::string Message(const Reply& r) { return r.json["Response"]["message"].GetString(); }

// Every scalar below `v` must be a JSON string; returns the path of the first that is not.
std::string FirstNonString(const rapidjson::Value& v, const std::string& path) {
  if (v.IsObject()) {
    for (const auto& m : v.GetObject()) {
      auto bad = FirstNonString(m.value, path + "." + m.name.GetString());
      if (!bad.empty()) return bad;
    }
  } else if (v.IsArray()) {
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      auto bad = FirstNonString(v[i], path + "[" + std::to_string(i) + "]");
      if (!bad.empty()) return bad;
    }
  } else if (!v.IsString()) {
    return path;
  }
  return "";
}

std::vector<std::string> CardNumbersInAnswer(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& c : r.json["User"]["cards"].GetArray()) out.push_back(c["card_id"].GetString());
  return out;
}

TEST(Biostar2Sim, RequestsWithoutAValidSessionAreRefusedWithCode10) {
  BiostarSim sim(kSeed);
  Api api(sim);
  ASSERT_EQ(api.Login("admin", "Adm1n!").status, 200);
  const std::string good = api.session;

  struct Case {
    const char* name;
    std::string session;
  };
  // The logged-out token is made last, by logging out a second session.
  Api other(sim);
  ASSERT_EQ(other.Login("operator", "0per").status, 200);
  const std::string ended = other.session;
  ASSERT_EQ(other.Call("POST", "logout").status, 200);

  const std::vector<Case> cases = {{"no header", ""},
                                   {"unknown token", "0123456789abcdef0123456789abcdef"},
                                   {"logged out", ended}};
  for (const auto& c : cases) {
    for (const char* path : {"users?", "users/65", "cards?offset=0&limit=200", "event_types"}) {
      api.session = c.session;
      const Reply r = api.Call("GET", path);
      EXPECT_EQ(r.status, 401) << c.name << " " << path;
      EXPECT_EQ(Code(r), "10") << c.name << " " << path;
      EXPECT_EQ(Message(r), "Login required.");
      EXPECT_TRUE(r.json["Response"].HasMember("link"));
    }
  }
  // A refused card creation changes nothing.
  api.session = "";
  EXPECT_EQ(api.Call("POST", "cards", R"({"CardCollection":{"rows":[{"card_id":"5"}]}})").status,
            401);
  api.session = good;
  EXPECT_STREQ(api.Call("GET", "cards").json["CardCollection"]["total"].GetString(), "2");
  // Logging out one session leaves the other working.
  EXPECT_EQ(api.Call("GET", "users/65").status, 200);
}

TEST(Biostar2Sim, SessionsEndAsTheServersSettingsEndThem) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool second_login_ends_the_first;
    bool idle_ends_it;
  };
  const std::vector<Case> cases = {
      {"several sessions per account", {}, false, false},
      {"one session per account", {"--one-session-per-account"}, true, false},
      {"session time-out", {"--session-timeout-ms", "300"}, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiostarSim sim(kSeed, c.options);
    Api first(sim), second(sim), other_account(sim);
    ASSERT_EQ(first.Login("admin", "Adm1n!").status, 200);
    ASSERT_EQ(other_account.Login("operator", "0per").status, 200);
    ASSERT_EQ(second.Login("admin", "Adm1n!").status, 200);
    EXPECT_EQ(Code(first.Call("GET", "event_types")), c.second_login_ends_the_first ? "10" : "0");
    EXPECT_EQ(Code(second.Call("GET", "event_types")), "0");
    EXPECT_EQ(Code(other_account.Call("GET", "event_types")), "0") << "another account's stays";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Code(second.Call("GET", "event_types")), c.idle_ends_it ? "10" : "0");
  }
}

TEST(Biostar2Sim, ACardIsFoundByItsNumberAsTheServerAnswers) {
  const std::string seed = R"({"users":[{"user_id":"5","name":"Eva","cards":[{"card_id":"777"}]}],
                               "cards":[{"id":"40","card_id":"888"}]})";
  struct Case {
    const char* mode;
    int status;
    bool holder_named;
  };
  for (const Case c :
       {Case{"full", 200, true}, Case{"bare", 200, false}, Case{"unknown", 404, false}}) {
    SCOPED_TRACE(c.mode);
    BiostarSim sim(seed, {"--registered-card", c.mode});
    Api api(sim);
    ASSERT_EQ(api.Login("admin", "admin").status, 200);
    const Reply held = api.Call("GET", "v2/cards/registered?card_id=777");
    ASSERT_EQ(held.status, c.status) << held.body;
    if (c.status != 200) continue;
    EXPECT_EQ(Code(held), "0");
    ASSERT_TRUE(held.json.HasMember("Card")) << held.body;
    EXPECT_EQ(held.json["Card"].HasMember("user_id"), c.holder_named) << held.body;
    if (c.holder_named) {
      EXPECT_STREQ(held.json["Card"]["user_id"]["user_id"].GetString(), "5");
    }
    EXPECT_STREQ(held.json["Card"]["id"].GetString(), "41");
    const Reply unassigned = api.Call("GET", "v2/cards/registered?card_id=888");
    EXPECT_STREQ(unassigned.json["Card"]["id"].GetString(), "40");
    const Reply none = api.Call("GET", "v2/cards/registered?card_id=999");
    EXPECT_EQ(Code(none), "0");
    EXPECT_FALSE(none.json.HasMember("Card")) << none.body;
  }
}

TEST(Biostar2Sim, LoginRefusalsAre400WithCode101AndNoSession) {
  BiostarSim sim(kSeed);
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"wrong password", R"({"User":{"login_id":"admin","password":"adm1n!"}})"},
      {"unknown login", R"({"User":{"login_id":"root","password":"Adm1n!"}})"},
      {"password of another account", R"({"User":{"login_id":"admin","password":"0per"}})"},
      {"no password", R"({"User":{"login_id":"admin"}})"},
      {"empty login id and password", R"({"User":{"login_id":"","password":""}})"},
  };
  Api api(sim);
  for (const auto& c : cases) {
    const Reply r = api.Call("POST", "login", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Code(r), "101") << c.name;
    EXPECT_EQ(Message(r), "Failed to login for invalid username or password") << c.name;
    EXPECT_EQ(r.session, "") << c.name;
  }
  const Reply ok = api.Login("operator", "0per");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Code(ok), "0");
  EXPECT_EQ(ok.session.size(), 32u);
  EXPECT_EQ(api.Call("GET", "users?").status, 200);
}

TEST(Biostar2Sim, EveryAnswerScalarIsAStringAndDatesAreNormalised) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  std::vector<std::pair<std::string, Reply>> answers;
  answers.emplace_back("login", api.Login("admin", "Adm1n!"));
  for (const char* path : {"users?", "users?limit=0&group_id=1", "users/65", "cards",
                           "cards/wiegand_formats", "event_types", "devices", "user_groups"}) {
    answers.emplace_back(path, api.Call("GET", path));
  }
  answers.emplace_back("doors", api.Call("POST", "v2/doors/search", R"({"limit":1000})"));
  answers.emplace_back("events", api.Call("POST", "events/search", R"({"Query":{"limit":3000}})"));
  answers.emplace_back(
      "new card", api.Call("POST", "cards", R"({"CardCollection":{"rows":[{"card_id":"1"}]}})"));
  answers.emplace_back("refused", api.Call("GET", "users/404"));
  for (const auto& [name, r] : answers) {
    ASSERT_FALSE(r.json.HasParseError()) << name << ": " << r.body;
    EXPECT_EQ(FirstNonString(r.json, ""), "") << name << ": " << r.body;
    ASSERT_TRUE(r.json.HasMember("Response")) << name;
    for (const char* member : {"code", "link", "message"}) {
      EXPECT_TRUE(r.json["Response"].HasMember(member)) << name << " " << member;
    }
  }
  const Reply& user = answers[3].second;
  EXPECT_STREQ(user.json["User"]["start_datetime"].GetString(), "2024-05-01T08:00:00.00Z");
  EXPECT_STREQ(user.json["User"]["expiry_datetime"].GetString(), "2030-12-31T23:59:00.00Z");
  const auto& event_type = answers[6].second.json["EventTypeCollection"]["rows"][0];
  EXPECT_STREQ(event_type["code"].GetString(), "4096");
  EXPECT_STREQ(event_type["alterable"].GetString(), "false");

  // A date sent in a body is stored in the server's own form.
  ASSERT_EQ(api.Call("PUT", "users/8", R"({"User":{"expiry_datetime":"2030-12-31T23:59:00.000Z"}})")
                .status,
            200);
  EXPECT_STREQ(api.Call("GET", "users/8").json["User"]["expiry_datetime"].GetString(),
               "2030-12-31T23:59:00.00Z");
}

TEST(Biostar2Sim, CardCreationGivesANewRecordIdAndRefusesAKnownNumber) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  const std::string card_body =
      R"({"CardCollection":{"rows":[{"card_type":{"id":"1","type":"10"},"card_id":"65198",)"
      R"("display_card_id":"65198","idDel":false,"wiegand_format_id":{"id":"0"}}]}})";
  const Reply created = api.Call("POST", "cards", card_body);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Code(created), "0");
  const auto& row = created.json["CardCollection"]["rows"][0];
  const std::string new_id = row["id"].GetString();
  EXPECT_NE(new_id, "12");
  EXPECT_NE(new_id, "13");
  EXPECT_STREQ(row["card_id"].GetString(), "65198");
  EXPECT_STREQ(created.json["CardCollection"]["total"].GetString(), "1");

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  const std::vector<Case> refusals = {
      {"number just created", card_body, 400, "40"},
      {"number from the seed", R"({"CardCollection":{"rows":[{"card_id":"777"}]}})", 400, "40"},
      {"same number twice in one request",
       R"({"CardCollection":{"rows":[{"card_id":"5"},{"card_id":"5"}]}})", 400, "40"},
      {"unknown Wiegand format",
       R"({"CardCollection":{"rows":[{"card_id":"6","wiegand_format_id":{"id":"99"}}]}})", 400,
       "30"},
      {"body not JSON", "{\"CardCollection\":", 400, "20"},
  };
  for (const auto& c : refusals) {
    const Reply r = api.Call("POST", "cards", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << r.body;
  }
  // Refused requests created nothing, not even their valid rows.
  const Reply all = api.Call("GET", "cards");
  EXPECT_STREQ(all.json["CardCollection"]["total"].GetString(), "3");
  EXPECT_STREQ(all.json["CardCollection"]["rows"][2]["id"].GetString(), new_id.c_str());
}

TEST(Biostar2Sim, PutUserMakesTheCardsExactlyTheGivenList) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  const Reply created =
      api.Call("POST", "cards", R"({"CardCollection":{"rows":[{"card_id":"65198"}]}})");
  const std::string new_id = created.json["CardCollection"]["rows"][0]["id"].GetString();

  // The service's body: known cards with a bare id, the new one as text.
  Reply put =
      api.Call("PUT", "users/65", R"({"User": {"cards":[{"id":12},{"id":")" + new_id + "\"}]}}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(CardNumbersInAnswer(api.Call("GET", "users/65")),
            (std::vector<std::string>{"777", "65198"}));

  // Leaving a card out unassigns it.
  put = api.Call("PUT", "users/65", R"({"User": {"cards":[{"id":")" + new_id + "\"}]}}");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(sim.CardNumbersOf("65"), (std::vector<std::string>{"65198"}));
  const Reply cards = api.Call("GET", "cards");
  EXPECT_STREQ(cards.json["CardCollection"]["rows"][0]["is_assigned"].GetString(), "false");

  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  const std::vector<Case> refusals = {
      {"unknown card", R"({"User": {"cards":[{"id":12},{"id":"999"}]}})", "30"},
      {"card of another user", R"({"User": {"cards":[{"id":13}]}})", "40"},
      {"no User object", R"({"cards":[]})", "20"},
  };
  for (const auto& c : refusals) {
    const Reply r = api.Call("PUT", "users/65", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Code(r), c.code) << c.name;
  }
  EXPECT_EQ(sim.CardNumbersOf("65"), (std::vector<std::string>{"65198"}));
  EXPECT_EQ(sim.CardNumbersOf("7"), (std::vector<std::string>{"888"}));
  EXPECT_EQ(api.Call("PUT", "users/nobody", R"({"User":{}})").status, 400);
}

TEST(Biostar2Sim, AUserIdIsOneDecodedPathSegment) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  struct Case {
    const char* path;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"users/6%35", 200, "0"},                         // "65"
      {"users/65%2F..%2F..%2Fsim%2Fstate", 400, "30"},  // an encoded "/" stays in the id
      {"users/65%0D%0AX-Injected%3A%201", 400, "30"},   // so does an encoded CR LF
      {"users/65/cards", 404, "404"},                   // a real "/" is another path
  };
  for (const auto& c : cases) {
    const Reply r = api.Call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(Code(r), c.code) << c.path;
  }
  EXPECT_EQ(sim.Requests().size(), cases.size() + 1);
}

TEST(Biostar2Sim, CardsArePagedByOffsetAndLimit) {
  BiostarSim sim(R"({"generate":{"users":450,"with_card":true}})");
  Api api(sim);
  api.Login("admin", "admin");
  std::set<std::string> seen;
  std::vector<size_t> sizes;
  for (int offset : {0, 200, 400, 600}) {
    const Reply r = api.Call("GET", "cards?offset=" + std::to_string(offset) + "&limit=200");
    ASSERT_EQ(r.status, 200);
    EXPECT_STREQ(r.json["CardCollection"]["total"].GetString(), "450");
    const auto& rows = r.json["CardCollection"]["rows"];
    sizes.push_back(rows.Size());
    for (const auto& row : rows.GetArray()) seen.insert(row["card_id"].GetString());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50, 0}));
  EXPECT_EQ(seen.size(), 450u);
  EXPECT_EQ(seen.count("1"), 1u);
  EXPECT_EQ(seen.count("450"), 1u);
}

// Pages of the users listing: "limit" rows from "offset" on, "total" all of them.
TEST(Biostar2Sim, UserListServesPagesWithTheWholeTotal) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  struct PageCase {
    const char* path;
    std::vector<std::string> ids;
  };
  const std::vector<PageCase> cases = {
      {"users?limit=2&offset=0", {"65", "7"}}, {"users?limit=2&offset=1", {"7", "8"}},
      {"users?limit=2&offset=2", {"8"}},       {"users?limit=2&offset=3", {}},
      {"users?limit=2&offset=9", {}},          {"users?limit=1&offset=1&group_id=1002", {"8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = api.Call("GET", c.path);
    std::vector<std::string> ids;
    for (const auto& u : r.json["UserCollection"]["rows"].GetArray()) {
      ids.push_back(u["user_id"].GetString());
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_STREQ(r.json["UserCollection"]["total"].GetString(),
                 std::string(c.path).find("1002") != std::string::npos ? "2" : "3");
  }
}

TEST(Biostar2Sim, UserListFollowsGroupTreeAndControlChanges) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  auto ids = [&](const std::string& path) {
    std::vector<std::string> out;
    const Reply r = api.Call("GET", path);
    for (const auto& u : r.json["UserCollection"]["rows"].GetArray()) {
      out.push_back(u["user_id"].GetString());
    }
    EXPECT_EQ(std::to_string(out.size()), r.json["UserCollection"]["total"].GetString());
    return out;
  };
  EXPECT_EQ(ids("users?"), (std::vector<std::string>{"65", "7", "8"}));
  EXPECT_EQ(ids("users?limit=0&group_id=1"), (std::vector<std::string>{"65", "7", "8"}));
  EXPECT_EQ(ids("users?limit=0&group_id=1002"), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(ids("users?limit=0&group_id=1003"), (std::vector<std::string>{"7"}));

  sim.PutUser(R"({"user_id":"9","name":"Dee","custom_fields":{"Matrícula":"1111AAA"},
                  "cards":[{"card_id":"9"}]})");
  sim.PutUser(R"({"user_id":"65","name":"Anna","custom_fields":{"Matrícula":"2222BBB"}})");
  sim.DeleteUser("8");
  EXPECT_EQ(ids("users?"), (std::vector<std::string>{"65", "7", "9"}));
  const Reply anna = api.Call("GET", "users/65");
  EXPECT_STREQ(anna.json["User"]["user_custom_fields"][0]["item"].GetString(), "2222BBB");
  EXPECT_EQ(anna.json["User"]["cards"].Size(), 0u);  // replaced without cards
  EXPECT_EQ(sim.CardNumbersOf("9"), (std::vector<std::string>{"9"}));
  EXPECT_THROW(sim.DeleteUser("8"), std::runtime_error);
}

TEST(Biostar2Sim, FaultsHitOnlyTheNextMatchingRequests) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  BiostarFault errors;
  errors.count = 2;
  errors.status = 500;
  errors.path_contains = "users";
  sim.InjectFault(errors);
  EXPECT_EQ(api.Call("GET", "users?").status, 500);
  EXPECT_EQ(api.Call("GET", "cards").status, 200);  // does not match
  EXPECT_EQ(api.Call("GET", "users/65").status, 500);
  EXPECT_EQ(api.Call("GET", "users?").status, 200);  // used up

  BiostarFault garbage;
  garbage.body = "not json";
  garbage.path_contains = "event_types";
  sim.InjectFault(garbage);
  const Reply broken = api.Call("GET", "event_types");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "not json");

  // "apply" creates the card but loses the answer, as a dropped reply would.
  BiostarFault lost;
  lost.status = 503;
  lost.method = "POST";
  lost.apply = true;
  sim.InjectFault(lost);
  const std::string card = R"({"CardCollection":{"rows":[{"card_id":"42"}]}})";
  EXPECT_EQ(api.Call("POST", "cards", card).status, 503);
  EXPECT_EQ(api.Call("POST", "cards", card).status, 400);

  BiostarFault slow_fault;
  slow_fault.delay_ms = 300;
  slow_fault.path_contains = "devices";
  sim.InjectFault(slow_fault);
  const auto start = std::chrono::steady_clock::now();
  const Reply slow = api.Call("GET", "devices");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(Code(slow), "0");

  BiostarFault many;
  many.count = 5;
  many.status = 500;
  sim.InjectFault(many);
  sim.ClearFaults();
  EXPECT_EQ(api.Call("GET", "users?").status, 200);
}

TEST(Biostar2Sim, RecordsEveryApiRequestOnOneKeptAliveConnection) {
  BiostarSim sim(kSeed);
  Api api(sim);
  api.Login("admin", "Adm1n!");
  for (int i = 0; i < 20; ++i) api.Call("GET", "users?limit=0&group_id=1");
  api.Call("PUT", "users/65", R"({"User": {"cards":[{"id":12}]}})");
  const auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 22u);
  EXPECT_EQ(requests[0].path, "/api/login");
  EXPECT_EQ(requests[0].Header("bs-session-id"), std::nullopt);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/users?limit=0&group_id=1");
  EXPECT_EQ(requests[1].Header("BS-Session-Id"), api.session);
  EXPECT_EQ(requests[21].method, "PUT");
  EXPECT_EQ(requests[21].body, R"({"User": {"cards":[{"id":12}]}})");
  EXPECT_EQ(requests[21].Header("content-type"), "application/json");
  EXPECT_EQ(requests[21].status, 200);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);

  sim.ClearRequests();
  EXPECT_TRUE(sim.Requests().empty());
}

TEST(Biostar2Sim, VariantsAnswerAsOtherServersDo) {
  const std::string card_body = R"({"CardCollection":{"rows":[{"card_id":"777"}]}})";
  {
    BiostarSim plain(kSeed);
    Api api(plain);
    api.Login("admin", "Adm1n!");
    const Reply user = api.Call("GET", "users/65");
    ASSERT_TRUE(user.json["User"]["cards"].IsArray()) << user.body;
    const Reply unknown = api.Call("GET", "users/404404");
    EXPECT_EQ(unknown.status, 400);
    const Reply updated = api.Call("PUT", "users/65", R"({"User":{"name":"Anna P"}})");
    EXPECT_EQ(Code(updated), "0");
    const Reply exists = api.Call("POST", "cards", card_body);
    EXPECT_EQ(Code(exists), "40");
    EXPECT_EQ(Message(exists), "Card ID already exists.");
  }
  BiostarSim sim(kSeed,
                 {"--user-cards", "rows", "--unknown-user-status", "404", "--empty-update-answer",
                  "--card-exists-code", "211", "--card-exists-message", "Duplicated card"});
  Api api(sim);
  api.Login("admin", "Adm1n!");
  const Reply user = api.Call("GET", "users/65");
  ASSERT_TRUE(user.json["User"]["cards"].IsObject()) << user.body;
  EXPECT_STREQ(user.json["User"]["cards"]["total"].GetString(), "1");
  EXPECT_STREQ(user.json["User"]["cards"]["rows"][0]["card_id"].GetString(), "777");
  for (const char* method : {"GET", "PUT"}) {
    const Reply unknown = api.Call(method, "users/404404", R"({"User":{"name":"x"}})");
    EXPECT_EQ(unknown.status, 404) << method;
    EXPECT_EQ(Code(unknown), "30") << method << ": " << unknown.body;
  }
  const Reply updated = api.Call("PUT", "users/65", R"({"User":{"name":"Anna P"}})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "");
  EXPECT_STREQ(api.Call("GET", "users/65").json["User"]["name"].GetString(), "Anna P")
      << "the update was made";
  const Reply refused = api.Call("PUT", "users/65", R"({"User":{"cards":[{"id":"99"}]}})");
  EXPECT_EQ(refused.status, 400) << "a refusal still says why";
  const Reply exists = api.Call("POST", "cards", card_body);
  EXPECT_EQ(exists.status, 400);
  EXPECT_EQ(Code(exists), "211");
  EXPECT_EQ(Message(exists), "Duplicated card");

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--user-cards", "table"},
        std::vector<std::string>{"--unknown-user-status", "abc"},
        std::vector<std::string>{"--unknown-user-status", "99"}}) {
    TempDir dir;
    WriteFile(dir.path() / "seed.json", "{}");
    std::vector<std::string> argv{BinPath("biostar2-sim"), "--seed",
                                  (dir.path() / "seed.json").string()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    EXPECT_EQ(kivra_test::Run(argv).exit_code, 2) << bad[0] << " " << bad[1];
  }
}

TEST(Biostar2Sim, ListingRowsCarryWhatTheVariantSays) {
  struct Case {
    std::vector<std::string> options;
    bool card_count, cards, custom_fields;
  } cases[] = {
      {{}, true, false, true},
      {{"--listing-cards", "cards"}, true, true, true},
      {{"--listing-cards", "none"}, false, false, true},
      {{"--listing-without-custom-fields"}, true, false, false},
  };
  for (const auto& c : cases) {
    BiostarSim sim(kSeed, c.options);
    Api api(sim);
    api.Login("admin", "Adm1n!");
    for (const Reply& listing : {api.Call("GET", "users?limit=0"),
                                 api.Call("POST", "v2/users/search", R"({"limit":0})")}) {
      const auto& row = listing.json["UserCollection"]["rows"][0];
      EXPECT_EQ(row.HasMember("card_count"), c.card_count) << listing.body;
      EXPECT_EQ(row.HasMember("cards"), c.cards) << listing.body;
      EXPECT_EQ(row.HasMember("user_custom_fields"), c.custom_fields) << listing.body;
      if (c.cards) {
        EXPECT_STREQ(row["cards"][0]["card_id"].GetString(), "777");
      }
    }
    // The user's own answer carries everything whatever the listing does.
    const Reply user = api.Call("GET", "users/65");
    EXPECT_TRUE(user.json["User"].HasMember("user_custom_fields"));
    EXPECT_TRUE(user.json["User"].HasMember("cards"));
  }
  TempDir dir;
  WriteFile(dir.path() / "seed.json", "{}");
  EXPECT_EQ(kivra_test::Run({BinPath("biostar2-sim"), "--seed", (dir.path() / "seed.json").string(),
                             "--listing-cards", "some"})
                .exit_code,
            2);
}

TEST(Biostar2Sim, ProcessStartsStopsAndRefusesBadInput) {
  TempDir dir;
  WriteFile(dir.path() / "bad.json", R"({"users":[{"user_id":"1"},{"user_id":"1"}]})");
  WriteFile(dir.path() / "broken.json", R"({"users":[)");
  for (const char* seed : {"bad.json", "broken.json", "missing.json"}) {
    const auto r =
        kivra_test::Run({BinPath("biostar2-sim"), "--seed", (dir.path() / seed).string()});
    EXPECT_EQ(r.exit_code, 2) << seed << ": " << r.output;
  }

  BiostarSim sim;
  // A port that is taken is refused, not shared.
  WriteFile(dir.path() / "ok.json", "{}");
  const auto second =
      kivra_test::Run({BinPath("biostar2-sim"), "--seed", (dir.path() / "ok.json").string(),
                       "--port", sim.port_text()},
                      {}, std::chrono::seconds(10));
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_EQ(sim.process().Stop(), 0);
}

}  // namespace
}  // namespace kivra_test
