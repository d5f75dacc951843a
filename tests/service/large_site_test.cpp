// The card synchronisation on large sites: unchanged users left unread between
// full checks, users' requests in flight side by side, listings read a page at
// a time, and the one-at-a-time order when "kivra-api-parallel" is 1 and the
// listing is one request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "biostar_sim.h"
#include "camera_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "loopback_listener.h"
#include "scoped_env.h"
#include "service/OrderedWork.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"

namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A user with a plate and, when `card` is given, that card; `last_modified` as
// the server reports it, so a test can change the user without it moving.
std::string User(const std::string& id, const std::string& plate, const std::string& card,
                 const std::string& last_modified = "100") {
  std::string user = R"({"user_id":")" + id + R"(","name":"User )" + id + R"(","last_modified":")" +
                     last_modified + R"(","custom_fields":{"Plate":")" + plate + R"("})";
  if (!card.empty()) user += R"(,"cards":[{"card_id":")" + card + R"("}])";
  return user + "}";
}

class LargeSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    cycles_.pathServei = folder_.str() + "/";
  }

  void Connect(const kivra_test::BiostarSim& sim) {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx("admin", common::TCrypt::SecurityKey(), 0, 5));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
  }

  // A run from a clean log and request list.
  void Run(kivra_test::BiostarSim& sim) {
    sim.ClearRequests();
    log_.clear();
    cycles_.TimerRefreshWhiteList();
  }

  // The user's "last_modified" as the server reports it now.
  static std::int64_t LastModifiedOf(const kivra_test::BiostarSim& sim, const std::string& id) {
    auto state = api_client::ParseJson(sim.StateJson());
    for (const auto& user : state.FindValue("users")->Items()) {
      if (user.Get("user_id")->Text() == id) return std::stoll(user.Get("last_modified")->Text());
    }
    return -1;
  }

  static std::vector<std::string> UsersRead(const kivra_test::BiostarSim& sim) {
    std::vector<std::string> read;
    for (const auto& r : sim.Requests()) {
      if (r.method == "GET" && r.path.rfind("/api/users/", 0) == 0)
        read.push_back(r.path.substr(11));
    }
    std::sort(read.begin(), read.end());
    return read;
  }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir folder_;
  std::shared_ptr<TFakeClock> clock_ =
      std::make_shared<TFakeClock>(TClock::FromLocal(2026, 3, 2, 10, 0));
  api_client::TDM_KivraAPI api_;
  common::TDM_Comuns comuns_;
  common::TdmDDBB ddbb_;
  std::vector<std::string> log_;
  TKivraCycles cycles_{api_, comuns_, ddbb_, [this](const std::string& s) { log_.push_back(s); },
                       clock_};
};

TEST_F(LargeSiteTest, UnchangedUsersWaitForTheFullCheckAndChangedOnesAreReadAtOnce) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("1", "1111AAA", "1") + "," +
                             User("2", "2222BBB", "2") + "," + User("3", "3333CCC", "3") + "," +
                             R"({"user_id":"4","name":"User 4","last_modified":"100"}]})");
  Connect(sim);

  Run(sim);  // the first run reads everyone
  EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2", "3"));
  EXPECT_THAT(log_, ElementsAre("START refresh-whitelist: (1)", "Modified Users -> OK=3 / ERRORS=0",
                                "END refresh-whitelist: (1)"));

  // Users left unread are counted apart: OK counts users read and found fine.
  clock_->Advance(30min);
  Run(sim);
  EXPECT_TRUE(UsersRead(sim).empty());
  EXPECT_THAT(log_, ElementsAre("START refresh-whitelist: (2)", "Unchanged Users -> NOT read=3",
                                "Modified Users -> OK=0 / ERRORS=0", "END refresh-whitelist: (2)"));
  EXPECT_TRUE(cycles_.PublishRequested.Requested());
  EXPECT_EQ(cycles_.Status.Sync().skipped, 3);
  EXPECT_EQ(cycles_.Status.Sync().ok, 0);

  // User 1's card is deleted on the card side and nothing else tells: its row
  // shows one card fewer. User 2's plate changes (its last_modified does not)
  // and its card goes too; user 3 loses its card in a change that moves its
  // last_modified; user 5 is new. All four are read at once.
  sim.DeleteCard("1");
  sim.DeleteCard("2");
  sim.PutUser(User("2", "2222XXX", ""));
  sim.DeleteCard("3");
  sim.PutUser(User("3", "3333CCC", "", "101"));
  sim.PutUser(User("5", "5555EEE", ""));
  clock_->Advance(30min);
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2", "3", "5"));
  for (const char* id : {"1", "2", "3", "5"}) {
    EXPECT_EQ(sim.CardNumbersOf(id), std::vector<std::string>{id}) << id;
  }
  EXPECT_THAT(log_, ::testing::Contains("Modified Users -> OK=4 / ERRORS=0"));

  // What a row cannot show waits for the full check: user 1's card swapped for
  // another one without last_modified moving.
  clock_->Advance(30min);
  Run(sim);  // their assignments moved their last_modified: read once more
  EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2", "3", "5"));
  clock_->Advance(30min);
  Run(sim);
  ASSERT_TRUE(UsersRead(sim).empty());
  sim.DeleteCard("1");
  sim.PutUser(R"({"user_id":"1","name":"User 1","last_modified":")" +
              std::to_string(LastModifiedOf(sim, "1")) +
              R"(","custom_fields":{"Plate":"1111AAA"},"cards":[{"card_id":"900"}]})");
  clock_->Advance(30min);
  Run(sim);
  EXPECT_TRUE(UsersRead(sim).empty()) << "the same count of cards, nothing changed";

  // A day after the first run, the full check reads everyone and gives user 1 its card back.
  clock_->Advance(22h);
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2", "3", "5"));
  EXPECT_EQ(sim.CardNumbersOf("1"), (std::vector<std::string>{"900", "1"}));
  EXPECT_THAT(log_, ::testing::Not(::testing::Contains(::testing::HasSubstr("Unchanged Users"))));

  // The check just made counts from its own start: the next run reads only the
  // users the last one changed (1 got its card, which moves last_modified).
  clock_->Advance(30min);
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1"));
}

// A card deleted on Biostar2's card side leaves its user's row as it was, and so
// does a server restored from a backup made before the cards: whatever the
// listing's rows carry of the cards, those users are read at the next run, and
// no other user is.
TEST_F(LargeSiteTest, ACardGoneWithoutItsUserChangingIsBackAtTheNextRun) {
  struct Case {
    const char* rows;      // --listing-cards
    bool every_card_gone;  // restored from a backup made before the cards
  };
  const Case cases[] = {{"count", false}, {"cards", false}, {"none", false},
                        {"count", true},  {"cards", true},  {"none", true}};
  constexpr int kUsers = 120;
  const std::set<std::string> deleted = {"7", "42", "99"};
  const std::string told =
      "Biostar2's user listing shows neither the users' cards nor their count: users left "
      "unread are checked against the card listing";
  int told_lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rows) + (c.every_card_gone ? ", restored" : ", deleted"));
    std::string users;
    for (int id = 1; id <= kUsers; ++id) {
      const std::string n = std::to_string(id);
      users += (id == 1 ? "" : ",") + User(n, std::to_string(1000 + id) + "AAA", n);
    }
    kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}", {"--listing-cards", c.rows});
    Connect(sim);
    auto count = [&] {
      for (const auto& line : log_) told_lines += line == told;
    };
    Run(sim);
    count();
    ASSERT_EQ(UsersRead(sim).size(), static_cast<std::size_t>(kUsers));
    Run(sim);
    count();
    ASSERT_TRUE(UsersRead(sim).empty());

    std::set<std::string> gone;
    for (int id = 1; id <= kUsers; ++id) {
      const std::string n = std::to_string(id);
      if (!c.every_card_gone && deleted.count(n) == 0) continue;
      ASSERT_NO_THROW(sim.DeleteCard(n));
      gone.insert(n);
    }
    Run(sim);
    count();
    const auto read = UsersRead(sim);
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()), gone);
    for (const auto& id : gone) EXPECT_EQ(sim.CardNumbersOf(id), std::vector<std::string>{id});
    EXPECT_THAT(log_, ::testing::Contains("Modified Users -> OK=" + std::to_string(gone.size()) +
                                          " / ERRORS=0"));
    int card_pages = 0;
    for (const auto& r : sim.Requests()) card_pages += r.path.rfind("/api/cards?", 0) == 0;
    // Only rows that show nothing of the cards cost the card listing, a page per 1000 cards.
    EXPECT_EQ(card_pages, std::string(c.rows) == "none" ? 1 : 0);
  }
  EXPECT_EQ(told_lines, 1) << "said once";
}

// Rows of a listing that carry no custom fields at all (as from some server
// versions) say nothing of the plates: each user is read for them, by the
// synchronisation and by the publication, with one line saying so.
TEST_F(LargeSiteTest, ListingRowsWithoutCustomFieldsHaveEachUserRead) {
  constexpr int kWithPlate = 30;
  std::string users;
  for (int id = 1; id <= kWithPlate; ++id) {
    users += User(std::to_string(id), std::to_string(1000 + id) + "AAA", "") + ",";
  }
  users += R"({"user_id":"500","name":"No plate"},{"user_id":"501","name":"Nor this one"})";
  kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}", {"--listing-without-custom-fields"});
  Connect(sim);
  kivra_test::CameraSim camera;
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", camera.http_port_text(), camera.http_user(),
                             camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                             camera.ftp_password(), "WhiteList.txt"));
  }
  int said = 0;
  for (int run = 1; run <= 2; ++run) {
    Run(sim);
    said += static_cast<int>(std::count(log_.begin(), log_.end(), kRowsWithoutFieldsLine));
    EXPECT_EQ(UsersRead(sim).size(), static_cast<std::size_t>(kWithPlate + 2)) << run;
    EXPECT_THAT(log_, ::testing::Contains("Modified Users -> OK=" + std::to_string(kWithPlate) +
                                          " / ERRORS=0"));
  }
  EXPECT_EQ(said, 1);
  for (int id = 1; id <= kWithPlate; ++id) {
    EXPECT_EQ(sim.CardNumbersOf(std::to_string(id)).size(), 1u) << id;
  }

  ASSERT_TRUE(cycles_.PublishRequested.Requested());
  log_.clear();
  // A user that cannot be read would take its plates off the cameras: the
  // publication fails and is tried again.
  kivra_test::BiostarFault refused;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"20","message":"Busy"}})";
  refused.path_contains = "users/3";
  refused.method = "GET";
  sim.InjectFault(refused);
  EXPECT_THROW(cycles_.Timer_ActualitzarWhiteListTimer(), std::runtime_error);
  EXPECT_TRUE(camera.Loaded().empty());
  ASSERT_TRUE(cycles_.PublishRequested.Requested());
  cycles_.Timer_ActualitzarWhiteListTimer();
  ASSERT_EQ(camera.Loaded().size(), 1u) << ::testing::PrintToString(log_);
  EXPECT_EQ(camera.Loaded()[0].lines.size(), static_cast<std::size_t>(kWithPlate + 1));
  EXPECT_THAT(log_, ::testing::Not(::testing::Contains(kRowsWithoutFieldsLine))) << "said once";
}

TEST_F(LargeSiteTest, CardNumberRulesRemovedUsersAndSettingsThatReadEveryone) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("1", "1111AAA", "1") + "," +
                             User("2", "2222BBB", "2") + "]}");
  Connect(sim);
  Run(sim);
  Run(sim);
  ASSERT_TRUE(UsersRead(sim).empty());

  // A new rule changes user 2's card number: user 2 is read and gets the new card.
  common::TAPIRegistry::SetString(common::ConfigKeyName, "IdHeader_1", "2");
  common::TAPIRegistry::SetString(common::ConfigKeyName, "IdConversionNum_1", "77");
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("2"));
  EXPECT_EQ(sim.CardNumbersOf("2"), (std::vector<std::string>{"2", "77"}));

  // "sync-full-check-hours" = 0 reads every user at every run, as before.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kFullCheckKey, 0);
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2"));
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2"));
  EXPECT_THAT(log_, ElementsAre("START refresh-whitelist: (5)", "Modified Users -> OK=2 / ERRORS=0",
                                "END refresh-whitelist: (5)"));

  // Another server with the same users: what was seen on the first says nothing about it.
  {
    kivra_test::BiostarSim other(R"({"users":[)" + User("1", "1111AAA", "1") + "," +
                                 User("2", "2222BBB", "2") + "]}");
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kFullCheckKey, 24);
    Connect(other);
    Run(other);
    EXPECT_THAT(UsersRead(other), ElementsAre("1", "2"));
    Connect(sim);
    Run(sim);
    EXPECT_THAT(UsersRead(sim), ElementsAre("1", "2")) << "back on the first server: all new again";
  }

  // A user deleted and added again with the same row is new: nothing of it is kept.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kFullCheckKey, 24);
  Run(sim);
  Run(sim);
  ASSERT_TRUE(UsersRead(sim).empty());
  sim.DeleteUser("1");
  Run(sim);
  sim.PutUser(User("1", "1111AAA", ""));
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1"));
}

TEST_F(LargeSiteTest, RefusedAssignmentIsTriedAgainAtTheNextRun) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("1", "1111AAA", "") + "]}");
  Connect(sim);
  kivra_test::BiostarFault fault;
  fault.status = 400;
  fault.method = "PUT";
  sim.InjectFault(fault);
  Run(sim);
  ASSERT_EQ(log_.size(), 6u);
  EXPECT_EQ(log_[3].rfind("ERROR User 1 on \"putUser\"", 0), 0u) << log_[3];
  Run(sim);
  EXPECT_THAT(UsersRead(sim), ElementsAre("1")) << "a refused assignment is not remembered";
}

// Both cycles read the listing a page at a time ("users-page-size") and come
// to what one request for the whole listing gives: the same lines, cards and whitelist.
TEST_F(LargeSiteTest, ListingsInPagesEndAsTheListingInOneRequest) {
  std::string users;
  for (int id = 1; id <= 7; ++id) {
    users += std::string(id > 1 ? "," : "") +
             (id == 4 ? R"({"user_id":"4","name":"No plate"})"
                      : User(std::to_string(id), std::to_string(1000 + id) + "AAA",
                             id % 2 == 0 ? std::to_string(id) : ""));
  }
  std::vector<std::string> one_request_log, one_request_list;
  for (int page_size : {0, 2, 3, 10000}) {
    SCOPED_TRACE(page_size);
    kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}");
    Connect(sim);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey, 1);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kFullCheckKey, 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kPageSizeKey, page_size);
    std::filesystem::remove(folder_.path() / "DDBB.db");
    Run(sim);
    cycles_.Timer_ActualitzarWhiteListTimer();
    int listings = 0;
    for (const auto& r : sim.Requests()) {
      listings += r.method == "GET" && r.path.rfind("/api/users?", 0) == 0;
    }
    EXPECT_EQ(listings, page_size == 2 ? 2 * 6 : page_size == 3 ? 2 * 3 : 2) << sim.RequestsJson();
    for (int id : {1, 3, 5, 7}) {
      EXPECT_EQ(sim.CardNumbersOf(std::to_string(id)).size(), 1u) << id;
    }
    std::vector<std::string> list;
    common::TdmDDBB db;
    db.connectar(folder_.str() + "/DDBB.db");
    db.GetWhiteList(list);
    std::sort(list.begin(), list.end());
    std::vector<std::string> lines = log_;
    // The run numbers differ from run to run; nothing else may.
    for (auto& line : lines) line = std::regex_replace(line, std::regex(R"(\(\d+\))"), "(n)");
    if (page_size == 0) {
      one_request_log = lines;
      one_request_list = list;
      EXPECT_EQ(list.size(), 6u);
    } else {
      EXPECT_EQ(lines, one_request_log);
      EXPECT_EQ(list, one_request_list);
    }
  }
}

// A serial-free record of a request: what a test compares byte for byte.
std::string Line(const kivra_test::BiostarRequest& r) {
  return r.method + " " + r.path + " " + r.body + " " + r.Header("bs-session-id").value_or("-");
}

TEST_F(LargeSiteTest, OneAtATimeMakesTheRequestsInListOrderByteForByte) {
  const std::string seed = R"({"cards":[{"id":"12","card_id":"777"},{"id":"20","card_id":"7"}],)"
                           R"("users":[)"
                           R"({"user_id":"A1b","name":"Anna","custom_fields":{"Plate":"1234ABC"},)"
                           R"("cards":[{"id":"12"}]},)"
                           R"({"user_id":"7","name":"Bo","custom_fields":{"Plate":"9999ZZZ"},)"
                           R"("cards":[{"id":"20"}]},)"
                           R"({"user_id":"9","name":"Cy"},)"
                           R"({"user_id":"12","name":"Di","custom_fields":{"Plate":"1212DDD"}}]})";
  kivra_test::BiostarSim sim(seed);
  Connect(sim);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey, 1);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kFullCheckKey, 0);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kPageSizeKey, 0);
  cycles_.TimerRefreshWhiteList();

  auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 10u);
  const std::string token = requests[1].Header("bs-session-id").value_or("");
  ASSERT_EQ(token.size(), 32u);
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(Line(r));
  const auto card = [](const std::string& number) {
    return R"({"CardCollection":{"rows":[{"card_type":{"id":"1","type":"10"},"card_id":")" +
           number + R"(","display_card_id":")" + number +
           R"(","idDel":false,"wiegand_format_id":{"id":"1"}}]}} )";
  };
  EXPECT_THAT(
      lines,
      ElementsAre(R"(POST /api/login {"User":{"login_id":"admin","password":"admin"}} -)",
                  "GET /api/users?  " + token, "GET /api/users/A1b  " + token,
                  "POST /api/cards " + card("65198") + token,
                  R"(PUT /api/users/A1b {"User": {"cards":[{"id":"12"},{"id":"21"}]}} )" + token,
                  "GET /api/users/7  " + token, "GET /api/users/12  " + token,
                  "POST /api/cards " + card("12") + token,
                  R"(PUT /api/users/12 {"User": {"cards":[{"id":"22"}]}} )" + token,
                  "POST /api/logout  " + token));
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(LargeSiteTest, UsersSideBySideKeepTheirLinesTogetherInListOrder) {
  // 60 users lacking their card, every tenth one's card made before but never
  // assigned (so it is found and assigned), each request a little slow.
  std::string users;
  for (int id = 1; id <= 60; ++id) {
    if (id > 1) users += ",";
    users += User(std::to_string(id), std::to_string(1000 + id) + "AAA", "");
  }
  std::string cards;
  for (int id = 10; id <= 60; id += 10) {
    cards += std::string(cards.empty() ? "" : ",") + R"({"card_id":")" + std::to_string(id) + "\"}";
  }
  kivra_test::BiostarSim sim(R"({"cards":[)" + cards + R"(],"users":[)" + users + "]}", 3);
  Connect(sim);
  cycles_.TimerRefreshWhiteList();

  // Lines: START, per user its three (or two when its card is found), counters, END.
  ASSERT_GE(log_.size(), 3u);
  EXPECT_EQ(log_.front(), "START refresh-whitelist: (1)");
  EXPECT_EQ(log_[log_.size() - 2], "Modified Users -> OK=60 / ERRORS=0");
  const std::regex user_of(R"(^(?:ERROR )?User:? (\d+)[ /].*)");
  std::vector<int> order;
  std::map<int, int> lines_of;
  for (std::size_t i = 1; i + 2 < log_.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log_[i], m, user_of)) << log_[i];
    int id = std::stoi(m[1]);
    if (order.empty() || order.back() != id) order.push_back(id);
    ++lines_of[id];
  }
  std::vector<int> expected(60);
  for (int i = 0; i < 60; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(order, expected) << "each user's lines together, users in list order";
  // "Card NOT exists", then the new card and its assignment, or the found card's assignment.
  for (const auto& [id, n] : lines_of) EXPECT_EQ(n, id % 10 == 0 ? 2 : 3) << "user " << id;

  // Up to four users at once, each on a connection of its own in the one session.
  auto requests = sim.Requests();
  std::map<std::string, std::set<int>> ports_of_user;
  std::set<int> ports;
  std::set<std::string> tokens;
  for (const auto& r : requests) {
    ports.insert(r.remote_port);
    if (r.path != "/api/login") tokens.insert(r.Header("bs-session-id").value_or(""));
    if (r.path.rfind("/api/users/", 0) == 0) ports_of_user[r.path.substr(11)].insert(r.remote_port);
  }
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(tokens.size(), 1u);
  for (const auto& [user, p] : ports_of_user) EXPECT_EQ(p.size(), 1u) << "user " << user;
  for (int id = 1; id <= 60; ++id) {
    if (id % 10 != 0) {
      EXPECT_EQ(sim.CardNumbersOf(std::to_string(id)).size(), 1u) << id;
    }
  }
}

TEST_F(LargeSiteTest, CamerasAreServedSideBySideAndLoggedInWalkOrder) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", "9999ZZZ", "7") + "]}");
  Connect(sim);
  kivra_test::SilentListener silent;
  kivra_test::CameraSim good, also_good, after_gap;
  {
    // One address written three ways, since the camera table wants each address once.
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", silent.port_text(), "u", "p", silent.port_text(), "u",
                             "p", "WhiteList.txt"));
    for (auto [camera, ip] : {std::pair{&good, "127.0.0.01"}, std::pair{&also_good, "127.0.0.001"},
                              std::pair<kivra_test::CameraSim*, const char*>{nullptr, ""},
                              std::pair{&after_gap, "127.0.0.0001"}}) {
      if (camera == nullptr) {
        ASSERT_TRUE(db.AddCamera(id, "", "", "", "", "", "", "", ""));
        continue;
      }
      ASSERT_TRUE(db.AddCamera(id, ip, camera->http_port_text(), camera->http_user(),
                               camera->http_password(), camera->ftp_port_text(), camera->ftp_user(),
                               camera->ftp_password(), "WhiteList.txt"));
    }
  }

  // When the cameras after the silent one got the list, seen from beside the publication.
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point loaded_at{};
  std::thread watch([&] {
    while (!done && loaded_at == std::chrono::steady_clock::time_point{}) {
      if (!good.Loaded().empty() && !also_good.Loaded().empty()) {
        loaded_at = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  cycles_.PublishRequested.Set(true);
  cycles_.Timer_ActualitzarWhiteListTimer();
  const auto ended = std::chrono::steady_clock::now();
  done = true;
  watch.join();

  std::vector<std::string> camera_lines;
  for (const auto& line : log_) {
    if (line.rfind("Camera ", 0) == 0) camera_lines.push_back(line);
  }
  ASSERT_EQ(camera_lines.size(), 5u) << ::testing::PrintToString(log_);
  EXPECT_EQ(camera_lines[0].rfind("Camera \"127.0.0.1\" ERROR: ", 0), 0u) << camera_lines[0];
  EXPECT_THAT(std::vector<std::string>(camera_lines.begin() + 1, camera_lines.end()),
              ElementsAre("Camera \"127.0.0.01\": WhiteList.txt sent to FTP",
                          "Camera \"127.0.0.01\": WhiteList.txt loaded",
                          "Camera \"127.0.0.001\": WhiteList.txt sent to FTP",
                          "Camera \"127.0.0.001\": WhiteList.txt loaded"));
  EXPECT_EQ(good.Loaded().size(), 1u);
  EXPECT_EQ(also_good.Loaded().size(), 1u);
  EXPECT_TRUE(after_gap.Uploads().empty()) << "the walk still ends at a camera without address";
  // The silent camera holds its own slot until its time-outs end (seconds); the
  // others were served meanwhile, not after it.
  ASSERT_NE(loaded_at, std::chrono::steady_clock::time_point{});
  EXPECT_GT(ended - loaded_at, 3s);
}

TEST(OrderedWorkTest, LinesInItemOrderWhateverFinishesFirstAndFailuresComeBack) {
  for (int workers : {1, 3, 8}) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{40}}) {
      std::vector<std::string> written;
      std::atomic<int> at_once{0};
      std::atomic<int> most{0};
      RunInOrder(
          count, workers,
          [&](int worker, std::size_t i, const TItemLog& log) {
            EXPECT_LT(worker, workers);
            int now = ++at_once;
            most = std::max(most.load(), now);
            log(std::to_string(i) + "a");
            // Early items take longest, so later ones finish first.
            std::this_thread::sleep_for(std::chrono::milliseconds((count - i) % 5));
            log(std::to_string(i) + "b");
            --at_once;
          },
          [&](const std::string& line) { written.push_back(line); });
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < count; ++i) {
        expected.push_back(std::to_string(i) + "a");
        expected.push_back(std::to_string(i) + "b");
      }
      EXPECT_EQ(written, expected) << workers << " workers, " << count << " items";
      EXPECT_LE(most.load(), workers);
    }
  }

  // A failing item stops new ones; the lines of those before it are written, and it comes back.
  std::vector<std::string> written;
  EXPECT_THROW(RunInOrder(
                   1000, 4,
                   [](int, std::size_t i, const TItemLog& log) {
                     if (i == 10) throw std::runtime_error("item 10");
                     log(std::to_string(i));
                   },
                   [&](const std::string& line) { written.push_back(line); }),
               std::runtime_error);
  ASSERT_GE(written.size(), 10u);
  EXPECT_LT(written.size(), 1000u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(written[i], std::to_string(i));
}

}  // namespace
