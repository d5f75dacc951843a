#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "api_client/Json.h"
#include "biostar_sim.h"
#include "camera_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "loopback_listener.h"
#include "proftpd_server.h"
#include "scoped_env.h"
#include "service/DatedCopies.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"

namespace {

using ::testing::ElementsAre;

const std::string kMatricula =
    "Matr\xC3\xAD"
    "cula";

std::string User(const std::string& id, const std::string& plate_json,
                 const std::string& extra = "") {
  return R"({"user_id":")" + id + R"(","name":"User )" + id + R"(","custom_fields":)" + plate_json +
         extra + "}";
}

class CyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    cycles_.pathServei = folder_.str() + "/";
  }

  void Connect(kivra_test::BiostarSim& sim, const std::string& password = "admin") {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx(password, common::TCrypt::SecurityKey(), 0, 5));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
    // A listing in one request, as these tests compare the requests with it.
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kPageSizeKey, 0);
  }

  void AddCamera(const kivra_test::CameraSim& camera, const std::string& ip = "127.0.0.1") {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, ip, camera.http_port_text(), camera.http_user(),
                             camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                             camera.ftp_password(), "WhiteList.txt"));
  }

  std::vector<std::string> Paths(const kivra_test::BiostarSim& sim) {
    std::vector<std::string> paths;
    for (const auto& r : sim.Requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  std::vector<std::string> Log(const std::string& needle) const {
    std::vector<std::string> hits;
    for (const auto& line : log_) {
      if (line.find(needle) != std::string::npos) hits.push_back(line);
    }
    return hits;
  }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir folder_;
  api_client::TDM_KivraAPI api_;
  common::TDM_Comuns comuns_;
  common::TdmDDBB ddbb_;
  std::vector<std::string> log_;
  TKivraCycles cycles_{api_, comuns_, ddbb_, [this](const std::string& s) { log_.push_back(s); }};
};

TEST_F(CyclesTest, PlateBecomesCardAssignedBesideExistingCards) {
  kivra_test::BiostarSim sim(
      R"({"cards":[{"id":"12","card_id":"777"}],"users":[)" +
      User("A1b", R"({")" + kMatricula + R"(":"1234ABC"})", R"(,"cards":[{"id":"12"}])") + "]}");
  Connect(sim);
  cycles_.TimerRefreshWhiteList();

  EXPECT_EQ(sim.CardNumbersOf("A1b"), (std::vector<std::string>{"777", "65198"}));
  std::string new_id;
  for (const auto& r : sim.Requests()) {
    if (r.method == "POST" && r.path == "/api/cards") {
      auto body = api_client::ParseJson(r.body);
      EXPECT_EQ(body.FindValue("CardCollection.rows[0].wiegand_format_id.id")->Text(), "1");
      EXPECT_EQ(body.FindValue("CardCollection.rows[0].card_id")->Text(), "65198");
    }
    if (r.method == "PUT") {
      EXPECT_EQ(r.path, "/api/users/A1b");
      auto body = api_client::ParseJson(r.body);
      ASSERT_EQ(body.FindValue("User.cards")->Items().size(), 2u);
      EXPECT_EQ(body.FindValue("User.cards[0].id")->Text(), "12");
      new_id = body.FindValue("User.cards[1].id")->Text();
    }
  }
  ASSERT_FALSE(new_id.empty());
  const std::string list = R"({"id":"12"},{"id":")" + new_id + R"("})";
  EXPECT_THAT(log_, ElementsAre("START refresh-whitelist: (1)",
                                "User: A1b / User A1b / 1234ABC / Card NOT exists",
                                "User A1b -> New Plate-Card: 65198",
                                "User A1b -> Assigned Card: 65198 [" + list + "]",
                                "Modified Users -> OK=1 / ERRORS=0", "END refresh-whitelist: (1)"));
  EXPECT_TRUE(cycles_.PublishRequested.Requested());

  // The next run finds the card: nothing beyond reading the user.
  sim.ClearRequests();
  log_.clear();
  cycles_.TimerRefreshWhiteList();
  EXPECT_THAT(Paths(sim), ElementsAre("POST /api/login", "GET /api/users?", "GET /api/users/A1b",
                                      "POST /api/logout"));
  EXPECT_THAT(log_, ElementsAre("START refresh-whitelist: (2)", "Modified Users -> OK=1 / ERRORS=0",
                                "END refresh-whitelist: (2)"));
}

TEST_F(CyclesTest, WhichUsersHaveAPlate) {
  kivra_test::BiostarSim sim(R"({"users":[)" +
                             // first plate field empty, second filled: no plate
                             User("1", R"({"Matricula":"","Plate":"1111AAA"})") + "," +
                             // one blank counts as a plate
                             User("2", R"({"Plate":" "})") + "," +
                             // lower case is not a plate field
                             User("3", R"({"matricula":"3333CCC"})") + "," +
                             // no cards at all: the body holds only the new card
                             User("4", R"({"Plates":"4444DDD"})") + "]}");
  Connect(sim);
  cycles_.TimerRefreshWhiteList();

  EXPECT_TRUE(sim.CardNumbersOf("1").empty());
  EXPECT_EQ(sim.CardNumbersOf("2"), std::vector<std::string>{"2"});
  EXPECT_TRUE(sim.CardNumbersOf("3").empty());
  EXPECT_EQ(sim.CardNumbersOf("4"), std::vector<std::string>{"4"});
  for (const auto& r : sim.Requests()) {
    if (r.path == "/api/users/4" && r.method == "PUT") {
      EXPECT_EQ(api_client::ParseJson(r.body).FindValue("User.cards")->Items().size(), 1u);
    }
  }
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=2 / ERRORS=0");
}

TEST_F(CyclesTest, PublishRequestFollowsWhetherUsersWereProcessed) {
  {
    kivra_test::BiostarSim sim("{}");
    Connect(sim);
    cycles_.TimerRefreshWhiteList();
    EXPECT_FALSE(cycles_.PublishRequested.Requested()) << "empty user list";
    EXPECT_THAT(log_,
                ElementsAre("START refresh-whitelist: (1)", "Modified Users -> OK=0 / ERRORS=0",
                            "END refresh-whitelist: (1)"));
  }
  {
    kivra_test::BiostarSim sim(R"({"users":[)" + User("9", "{}") + "]}");
    Connect(sim);
    cycles_.TimerRefreshWhiteList();
    EXPECT_TRUE(cycles_.PublishRequested.Requested()) << "users without plates";
  }
}

TEST_F(CyclesTest, FailuresOfOneUserAndOfTheRun) {
  kivra_test::BiostarSim sim(R"({"cards":[{"id":"30","card_id":"65198"}],"users":[)" +
                             User("A1b", R"({"Plate":"1234ABC"})") + "," +
                             User("7", R"({"Plate":"9999ZZZ"})") + "," +
                             User("9", "{}", R"(,"cards":[{"id":"30"}])") + "]}");
  Connect(sim);
  // Card 65198 exists and belongs to user 9, so A1b can neither create nor take it.
  cycles_.TimerRefreshWhiteList();
  ASSERT_EQ(Log("ERROR User A1b").size(), 2u);
  EXPECT_EQ(Log("ERROR User A1b")[0],
            "ERROR User A1b on \"postCard\" -> Id.65198: Card ID already exists.");
  EXPECT_EQ(Log("ERROR User A1b")[1],
            "ERROR User A1b -> \"User-Cards: Card 65198 exists and belongs to user 9: not "
            "assigned");
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1 / ERRORS=1");
  EXPECT_EQ(sim.CardNumbersOf("7"), std::vector<std::string>{"7"});
  EXPECT_EQ(sim.CardNumbersOf("9"), std::vector<std::string>{"65198"});
  EXPECT_TRUE(sim.CardNumbersOf("A1b").empty());

  log_.clear();
  common::TAPIRegistry::DelValue(common::ConfigKeyName, "wiegand_format");
  sim.PutUser(User("8", R"({"Plate":"8888HHH"})"));
  cycles_.TimerRefreshWhiteList();
  EXPECT_EQ(Log("ERROR User 8").at(0),
            "ERROR User 8 -> \"User-Cards: Failed to get data for 'wiegand_format'");

  log_.clear();
  Connect(sim, "wrong");
  cycles_.TimerRefreshWhiteList();
  EXPECT_THAT(log_, ElementsAre("--> ERROR: TimerRefreshWhitelist: Invalid Login",
                                "END refresh-whitelist: (3)"));
  EXPECT_FALSE(cycles_.PublishRequested.Requested());

  // A refusal for another reason, with no such card: the error it always was.
  kivra_test::BiostarSim other(R"({"users":[)" + User("5", R"({"Plate":"5555EEE"})") + "]}");
  Connect(other);
  log_.clear();
  kivra_test::BiostarFault refused;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"20","message":"Invalid request"}})";
  refused.path_contains = "cards";
  refused.method = "POST";
  other.InjectFault(refused);
  cycles_.TimerRefreshWhiteList();
  EXPECT_THAT(Log("ERROR User 5"),
              ElementsAre("ERROR User 5 on \"postCard\" -> Id.5: Invalid request",
                          "ERROR User 5 -> \"User-Cards: On NOT Card Exists ->  not assigned: "
                          "Invalid request"));
  EXPECT_TRUE(other.CardNumbersOf("5").empty());
}

// A stop, an outage or a refused assignment between a card's creation and the
// user's update leaves the card in Biostar2 without its user.
TEST_F(CyclesTest, CardCreatedButNeverAssignedIsAssignedAtTheNextRun) {
  // The refusal of the existing number as this simulator words it, and worded otherwise.
  for (std::vector<std::string> options :
       {std::vector<std::string>{},
        std::vector<std::string>{"--card-exists-code", "211", "--card-exists-message",
                                 "Duplicated card number"}}) {
    SCOPED_TRACE(options.empty() ? "usual refusal" : "other refusal");
    log_.clear();
    kivra_test::BiostarSim sim(
        R"({"cards":[{"id":"12","card_id":"777"}],"users":[)" +
            User("A1b", R"({"Plate":"1234ABC"})", R"(,"cards":[{"id":"12"}])") + "]}",
        options);
    Connect(sim);
    kivra_test::BiostarFault outage;
    outage.status = 503;
    outage.path_contains = "users/A1b";
    outage.method = "PUT";
    sim.InjectFault(outage);
    cycles_.TimerRefreshWhiteList();
    ASSERT_EQ(Log("ERROR User A1b").size(), 1u);
    EXPECT_EQ(sim.CardNumbersOf("A1b"), std::vector<std::string>{"777"});
    std::string created;
    for (const auto& r : sim.Requests()) {
      if (r.method == "PUT")
        created = api_client::ParseJson(r.body).FindValue("User.cards[1].id")->Text();
    }
    ASSERT_FALSE(created.empty());

    log_.clear();
    sim.ClearRequests();
    cycles_.TimerRefreshWhiteList();
    const std::string list = R"({"id":"12"},{"id":")" + created + R"("})";
    EXPECT_THAT(Log("A1b"),
                ElementsAre("User: A1b / User A1b / 1234ABC / Card NOT exists",
                            "User A1b -> Assigned Existing Card: 65198 [" + list + "]"));
    EXPECT_TRUE(Log("ERROR User").empty()) << ::testing::PrintToString(log_);
    EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1 / ERRORS=0");
    EXPECT_EQ(sim.CardNumbersOf("A1b"), (std::vector<std::string>{"777", "65198"}));
    const std::vector<std::string> paths = Paths(sim);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /api/cards"), 1)
        << "the refused creation only: the card is not made twice";

    log_.clear();
    sim.ClearRequests();
    cycles_.TimerRefreshWhiteList();
    EXPECT_TRUE(Log("A1b").empty());
    EXPECT_THAT(Paths(sim), ElementsAre("POST /api/login", "GET /api/users?", "GET /api/users/A1b",
                                        "POST /api/logout"));
  }
}

TEST_F(CyclesTest, ExistingCardWhoseAssignmentIsRefusedIsLoggedAsAnAssignment) {
  kivra_test::BiostarSim sim(R"({"cards":[{"id":"30","card_id":"7"}],"users":[)" +
                             User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  Connect(sim);
  kivra_test::BiostarFault refused;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"20","message":"Locked"}})";
  refused.path_contains = "users/7";
  refused.method = "PUT";
  sim.InjectFault(refused);
  cycles_.TimerRefreshWhiteList();
  // The user still lacks its card: an error, not an OK.
  EXPECT_THAT(Log("User"), ElementsAre("User: 7 / User 7 / 9999ZZZ / Card NOT exists",
                                       R"(ERROR User 7 on "putUser" -> 7 [{"id":"30"}]: Locked)",
                                       "Modified Users -> OK=0 / ERRORS=1"));
  cycles_.TimerRefreshWhiteList();
  EXPECT_EQ(sim.CardNumbersOf("7"), std::vector<std::string>{"7"});
}

// Servers that write a user's cards as {"rows"}, refuse an unknown user with
// 404 or accept an update with an empty body: the run goes as with the others.
TEST_F(CyclesTest, AnswerVariantsSynchroniseAsThePlainShapes) {
  const std::string seed = R"({"cards":[{"id":"12","card_id":"1"}],"users":[)" +
                           User("1", R"({"Plate":"1111AAA"})", R"(,"cards":[{"id":"12"}])") + "," +
                           User("2", R"({"Plate":"2222BBB"})") + "]}";
  // The listing names a user "99" the server no longer has.
  kivra_test::BiostarFault listing;
  listing.body = R"({"UserCollection":{"total":"3","rows":[)"
                 R"({"user_id":"1","name":"User 1","user_custom_fields":[{"item":"1111AAA",)"
                 R"("custom_field":{"name":"Plate"}}]},)"
                 R"({"user_id":"2","name":"User 2","user_custom_fields":[{"item":"2222BBB",)"
                 R"("custom_field":{"name":"Plate"}}]},)"
                 R"({"user_id":"99","name":"Gone","user_custom_fields":[{"item":"9999ZZZ",)"
                 R"("custom_field":{"name":"Plate"}}]}]},)"
                 R"("Response":{"code":"0","message":"Success"}})";
  listing.path_contains = "users?";
  listing.method = "GET";
  auto run = [&](const std::vector<std::string>& options) {
    log_.clear();
    kivra_test::BiostarSim sim(seed, options);
    Connect(sim);
    // One user at a time: the runs are compared line for line, card ids included.
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey, 1);
    sim.InjectFault(listing);
    cycles_.TimerRefreshWhiteList();
    std::vector<std::string> lines;
    for (const auto& line : log_) {
      // Run numbers differ from run to run.
      if (line.find("refresh-whitelist") == std::string::npos) lines.push_back(line);
    }
    for (const auto& r : sim.Requests()) {
      if (r.path == "/api/users/99")
        lines.push_back(r.method + " users/99: " + std::to_string(r.status));
    }
    return std::make_pair(lines, std::make_pair(sim.CardNumbersOf("1"), sim.CardNumbersOf("2")));
  };
  auto unknown_user_answers = [](std::vector<std::string> lines, const std::string& status) {
    for (auto& line : lines) {
      if (line.find(" users/99: ") != std::string::npos)
        line = line.substr(0, line.size() - 3) + status;
    }
    return lines;
  };
  const auto plain = run({});
  ASSERT_EQ(plain.second.second, std::vector<std::string>{"2"});
  // User 99's assignment is refused: it holds no card, so it counts as an error.
  ASSERT_THAT(plain.first, ::testing::Contains("Modified Users -> OK=2 / ERRORS=1"));
  ASSERT_THAT(plain.first, ::testing::Contains("GET users/99: 400"));
  for (const auto& options : {std::vector<std::string>{"--user-cards", "rows"},
                              std::vector<std::string>{"--unknown-user-status", "404"},
                              std::vector<std::string>{"--empty-update-answer"}}) {
    SCOPED_TRACE(options[0]);
    const auto variant = run(options);
    EXPECT_EQ(variant.first, options[0] == "--unknown-user-status"
                                 ? unknown_user_answers(plain.first, "404")
                                 : plain.first);
    EXPECT_EQ(variant.second, plain.second);
  }
}

// The listing as Biostar2 writes it for three users: a millisecond time stamp, a
// number no 64-bit integer holds, and a plain one.
std::string WideListing() {
  return R"({"UserCollection":{"total":"3","rows":[)"
         R"({"user_id":"A1b","name":"User A1b","last_modified":"1700000000000",)"
         R"("user_custom_fields":[{"item":"1234ABC","custom_field":{"name":"Plate"}}]},)"
         R"({"user_id":"5","name":"User 5","last_modified":"99999999999999999999",)"
         R"("user_custom_fields":[{"item":"5555EEE","custom_field":{"name":"Plate"}}]},)"
         R"({"user_id":"7","name":"User 7","last_modified":"12",)"
         R"("user_custom_fields":[{"item":"9999ZZZ","custom_field":{"name":"Plate"}}]}]},)"
         R"("Response":{"code":"0","message":"Success"}})";
}

TEST_F(CyclesTest, AnUnreadableUserFailsOnlyItself) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("A1b", R"({"Plate":"1234ABC"})") + "," +
                             User("5", R"({"Plate":"5555EEE"})") + "," +
                             User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  Connect(sim);
  kivra_test::BiostarFault listing;
  listing.body = WideListing();
  listing.path_contains = "users?";
  listing.method = "GET";
  sim.InjectFault(listing);
  cycles_.TimerRefreshWhiteList();

  EXPECT_EQ(sim.CardNumbersOf("A1b"), std::vector<std::string>{"65198"});
  EXPECT_EQ(sim.CardNumbersOf("7"), std::vector<std::string>{"7"});
  EXPECT_TRUE(sim.CardNumbersOf("5").empty());
  EXPECT_THAT(Log("ERROR User"),
              ElementsAre("ERROR User 5 -> '99999999999999999999' is not a valid "
                          "integer value"));
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=2 / ERRORS=1");
}

TEST_F(CyclesTest, CardIdWithQuoteCannotChangeTheAssignmentBody) {
  kivra_test::BiostarSim sim(
      R"({"cards":[{"id":"1\"},{\"id\":\"99","card_id":"777"}],"users":[)" +
      User("5", R"({"Plate":"5555EEE"})", R"(,"cards":[{"id":"1\"},{\"id\":\"99"}])") + "]}");
  Connect(sim);
  cycles_.TimerRefreshWhiteList();
  for (const auto& r : sim.Requests()) {
    if (r.method != "PUT") continue;
    auto body = api_client::ParseJson(r.body);
    ASSERT_EQ(body.FindValue("User.cards")->Items().size(), 2u) << r.body;
    EXPECT_EQ(body.FindValue("User.cards[0].id")->Text(), "1\"},{\"id\":\"99");
  }
}

TEST_F(CyclesTest, ThousandUsersRunOverOneConnection) {
  kivra_test::BiostarSim sim(R"({"generate":{"users":1000,"with_plate":true,"with_card":true}})");
  Connect(sim);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey, 1);
  cycles_.TimerRefreshWhiteList();
  auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1003u) << "login, listing, 1,000 users, logout";
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(api_.ConnectionsMade(), 1);
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1000 / ERRORS=0");
}

class PublicationTest : public CyclesTest {
 protected:
  void Publish() {
    cycles_.PublishRequested.Set(true);
    cycles_.Timer_ActualitzarWhiteListTimer();
  }
  std::vector<std::filesystem::path> DatedCopies() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path() / "logs")) {
      if (e.path().filename().string().rfind("WhiteList", 0) == 0) files.push_back(e.path());
    }
    return files;
  }
};

TEST_F(PublicationTest, PublishesEveryPairToTheCamera) {
  kivra_test::BiostarSim sim(R"({"users":[)" +
                             User("A1b", R"({")" + kMatricula + R"(":"1234ABC, 5678DEF"})") + "," +
                             User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();

  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 1u);
  const auto& load = loads[0];
  EXPECT_TRUE(load.well_formed) << load.reason;
  EXPECT_EQ(load.bytes,
            "\xEF\xBB\xBF"
            "0000AAA,1\r\n1234ABC,65198\r\n5678DEF,65198\r\n9999ZZZ,7\r\n");
  EXPECT_THAT(log_,
              ElementsAre("Camera \"127.0.0.1\": WhiteList.txt sent to FTP",
                          "Camera \"127.0.0.1\": WhiteList.txt loaded", "--> NEW WhiteList\r\n"));
  auto copies = DatedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(kivra_test::ReadFile(copies[0]),
            "0000AAA,1\r\n1234ABC,65198\r\n5678DEF,65198\r\n9999ZZZ,7\r\n");
  EXPECT_FALSE(cycles_.PublishRequested.Requested());

  // Unchanged plates: nothing is written or sent.
  log_.clear();
  Publish();
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(camera.Loaded().size(), 1u);

  // A plate removed in Biostar2 publishes a list without it.
  sim.PutUser(User("7", R"({"Plate":""})"));
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 2u);
  EXPECT_EQ(camera.Loaded()[1].lines,
            (std::vector<std::string>{"0000AAA,1", "1234ABC,65198", "5678DEF,65198"}));
}

TEST_F(PublicationTest, AnUnreadableUserFailsTheRunRatherThanGoMissing) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  kivra_test::BiostarFault listing;
  listing.body = WideListing();
  listing.path_contains = "group_id=1";
  sim.InjectFault(listing);
  cycles_.PublishRequested.Set(true);
  EXPECT_THROW(cycles_.Timer_ActualitzarWhiteListTimer(), std::exception);
  EXPECT_TRUE(cycles_.PublishRequested.Requested());
  EXPECT_TRUE(camera.Loaded().empty());
}

TEST_F(PublicationTest, NotRequestedDoesNothing) {
  kivra_test::BiostarSim sim("{}");
  Connect(sim);
  cycles_.Timer_ActualitzarWhiteListTimer();
  EXPECT_TRUE(sim.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "DDBB.db"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(PublicationTest, FailedRunKeepsTheRequestAndIsRetried) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim, "wrong");
  AddCamera(camera);
  cycles_.PublishRequested.Set(true);
  EXPECT_THROW(cycles_.Timer_ActualitzarWhiteListTimer(), std::exception);
  EXPECT_TRUE(cycles_.PublishRequested.Requested());
  EXPECT_TRUE(camera.Loaded().empty());

  Connect(sim);
  kivra_test::BiostarFault fault;
  fault.status = 500;
  fault.path_contains = "users";
  sim.InjectFault(fault);
  EXPECT_THROW(cycles_.Timer_ActualitzarWhiteListTimer(), std::exception);
  EXPECT_TRUE(cycles_.PublishRequested.Requested());

  cycles_.Timer_ActualitzarWhiteListTimer();
  EXPECT_FALSE(cycles_.PublishRequested.Requested());
  ASSERT_EQ(camera.Loaded().size(), 1u);
}

TEST_F(PublicationTest, EachCameraIsServedOnItsOwn) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim refuses_ftp, answers_401, good, after_gap;
  refuses_ftp.SetRefuseFtpLogin(true);
  answers_401.SetHttpStatus(401);
  Connect(sim);
  AddCamera(refuses_ftp, "127.0.0.1");
  AddCamera(answers_401, "localhost");
  AddCamera(good, "127.1");
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "", "", "", "", "", "", "", ""));
  }
  AddCamera(after_gap, "127.0.1");
  Publish();

  ASSERT_EQ(Log("\"127.0.0.1\"").size(), 1u);
  EXPECT_EQ(Log("\"127.0.0.1\"")[0].rfind("Camera \"127.0.0.1\" ERROR: 530", 0), 0u)
      << Log("\"127.0.0.1\"")[0];
  EXPECT_THAT(Log("localhost"), ElementsAre("Camera \"localhost\": WhiteList.txt sent to FTP",
                                            "Camera \"localhost\" ERROR: HTTPProtocolError:401"));
  EXPECT_THAT(Log("\"127.1\""), ElementsAre("Camera \"127.1\": WhiteList.txt sent to FTP",
                                            "Camera \"127.1\": WhiteList.txt loaded"));
  EXPECT_EQ(good.Loaded().size(), 1u);
  EXPECT_TRUE(after_gap.Uploads().empty()) << "the walk ends at a camera without address";
  EXPECT_TRUE(Log("\"127.0.1\"").empty());
}

TEST(SplitPlatesTest, Pieces) {
  struct Case {
    const char* value;
    std::vector<std::string> plates;
  } cases[] = {
      {"1234ABC", {"1234ABC"}},
      {"1234ABC, 5678DEF", {"1234ABC", "5678DEF"}},
      {"1234ABC,", {"1234ABC"}},
      {",1234ABC", {"", "1234ABC"}},
      {"A,,B", {"A", "", "B"}},
      {"A, \t ,B", {"A", "", "B"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPlates(c.value), c.plates) << c.value;
}

TEST_F(PublicationTest, SamePlateTwiceForOneUserIsOneLine) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ,9999ZZZ"})") + "," +
                             User("8", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  auto lines = camera.Loaded()[0].lines;
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0000AAA,1", "9999ZZZ,7", "9999ZZZ,8"}));
}

TEST_F(CyclesTest, OutsideTextWithLineBreaksStaysOnItsLogLine) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"66","name":"Eve\r\n20/12/2026 10:00:00 - Service Stopped",)"
      R"("custom_fields":{"Plate":"6666\nFFF"}}]})");
  Connect(sim);
  cycles_.TimerRefreshWhiteList();
  // The plate cannot be a whitelist line: the line names none, the next one says why.
  EXPECT_EQ(Log("Card NOT exists").at(0),
            "User: 66 / Eve\\r\\n20/12/2026 10:00:00 - Service Stopped /  / Card NOT exists");
  EXPECT_THAT(log_, ::testing::Contains(
                        "ERROR User 66 -> plate left out of the WhiteList: \"6666\\nFFF\""));
  for (const auto& message : log_) {
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  }
}

TEST_F(CyclesTest, ProxyComesOnlyFromTheConfiguration) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::LoopbackListener proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  Connect(sim);
  {
    kivra_test::ScopedEnv env({{"http_proxy", address},
                               {"HTTP_PROXY", address},
                               {"ALL_PROXY", address},
                               {"no_proxy", ""}});
    cycles_.TimerRefreshWhiteList();
  }
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1 / ERRORS=0");
  EXPECT_EQ(proxy.Connections(), 0);

  log_.clear();
  sim.ClearRequests();
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-proxy", address);
  cycles_.TimerRefreshWhiteList();
  EXPECT_GE(proxy.Connections(), 1);
  EXPECT_TRUE(sim.Requests().empty());
  EXPECT_EQ(Log("--> ERROR: TimerRefreshWhitelist: ").size(), 1u);
}

TEST_F(PublicationTest, PlateWithALineBreakIsLeftOutAndTheRestIsPublished) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "," +
                             User("8", R"({"Plate":"8888\r\nHHH, 8889HHH, 88\u001bHH"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();

  ASSERT_EQ(camera.Loaded().size(), 1u);
  EXPECT_TRUE(camera.Loaded()[0].well_formed) << camera.Loaded()[0].reason;
  EXPECT_EQ(camera.Loaded()[0].lines,
            (std::vector<std::string>{"0000AAA,1", "9999ZZZ,7", "8889HHH,8"}));
  EXPECT_THAT(log_,
              ElementsAre("ERROR User 8 -> plate left out of the WhiteList: "
                          "\"8888\\r\\nHHH\", \"88\\x1bHH\"",
                          "Camera \"127.0.0.1\": WhiteList.txt sent to FTP",
                          "Camera \"127.0.0.1\": WhiteList.txt loaded", "--> NEW WhiteList\r\n"));
}

// A plate is letters and digits of any script with blanks and hyphens between
// them; a direction mark would show the camera's file and the log reversed.
TEST_F(PublicationTest, PlatesOfOtherCharactersAreLeftOutWhereverTheyWouldShow) {
  kivra_test::BiostarSim sim(
      R"({"users":[)" +
      User("8", R"({"Plate":"\u202eZZ, 1234-ABC, \u200f12AB, AB\u2066C, 12.34, Ж123ЖЖ, 9€9"})") +
      "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  cycles_.TimerRefreshWhiteList();
  const std::string left_out =
      R"(ERROR User 8 -> plate left out of the WhiteList: "\u202eZZ", "\u200f12AB", )"
      R"("AB\u2066C", "12.34", "9\u20ac9")";
  EXPECT_THAT(Log("User"), ::testing::IsSupersetOf({std::string("User: 8 / User 8 / 1234-ABC, "
                                                                "Ж123ЖЖ / Card NOT exists"),
                                                    left_out}));
  log_.clear();
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  EXPECT_EQ(camera.Loaded()[0].lines,
            (std::vector<std::string>{"0000AAA,1", "1234-ABC,8", "Ж123ЖЖ,8"}));
  EXPECT_THAT(log_, ::testing::Contains(left_out));
  for (const auto& line : log_) {
    EXPECT_EQ(line.find("\xE2\x80"), std::string::npos) << "no direction mark logged: " << line;
  }
}

TEST_F(PublicationTest, MalformedListIsNeitherSentNorPublished) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 1u);

  // A database that turns every card number into something else than digits.
  auto exec = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((cycles_.pathServei + "DDBB.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  exec(
      "CREATE TRIGGER spoil AFTER INSERT ON whitelist_new BEGIN "
      "UPDATE whitelist_new SET user_id = user_id || 'x' WHERE rowid = new.rowid; END;");
  sim.PutUser(User("7", R"({"Plate":"7777GGG"})"));
  log_.clear();
  Publish();
  EXPECT_THAT(log_, ElementsAre("ERROR WhiteList NOT published: line 2 is not plate,card number"));
  EXPECT_EQ(camera.Loaded().size(), 1u);
  EXPECT_EQ(camera.Uploads().size(), 1u);
  EXPECT_EQ(DatedCopies().size(), 1u);
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    std::vector<std::string> published;
    db.GetWhiteList(published);
    EXPECT_EQ(published, std::vector<std::string>{"9999ZZZ,7"}) << "the old list stays";
  }

  // Mended, the next request publishes the change.
  exec("DROP TRIGGER spoil;");
  log_.clear();
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 2u);
  EXPECT_EQ(camera.Loaded()[1].lines, (std::vector<std::string>{"0000AAA,1", "7777GGG,7"}));
  EXPECT_EQ(log_.back(), "--> NEW WhiteList\r\n");
}

// Deliveries, the removal guard and the status file, with a clock the test moves.
class DeliveryTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    common::TAPIRegistry::SetString(common::ServiceName, "ImagePath",
                                    "\"" + folder_.str() + "/Kivra_Orvane\"");
  }
  void Tick() { cycles_.Timer_ActualitzarWhiteListTimer(); }
  std::string Users(int count, int first = 1) {
    std::string users;
    for (int i = first; i < first + count; ++i) {
      if (!users.empty()) users += ",";
      users += User(std::to_string(i), R"({"Plate":"P)" + std::to_string(i) + R"("})");
    }
    return R"({"users":[)" + users + "]}";
  }
  api_client::JsonValue StatusJson() {
    return api_client::ParseJson(kivra_test::ReadFile(folder_.path() / "status.json"));
  }
  kivra_test::RunResult SetupStatus() {
    return kivra_test::Run({kivra_test::BinPath("kivra-setup"), "status", folder_.str()});
  }
  std::string Events() {
    auto file = system_dir_.path() / "eventlog" / "Application.log";
    return std::filesystem::exists(file) ? kivra_test::ReadFile(file) : std::string();
  }

  std::shared_ptr<TFakeClock> clock_ =
      std::make_shared<TFakeClock>(TClock::FromLocal(2025, 6, 14, 10, 0));
  TKivraCycles timed_{api_, comuns_, ddbb_, [this](const std::string& s) { log_.push_back(s); },
                      clock_};
};

TEST(RetryDelayTest, DoublesFromTenSecondsUpToFiveMinutes) {
  struct Case {
    int failures;
    long long seconds;
  } cases[] = {{0, 0}, {1, 10}, {2, 20}, {3, 40}, {4, 80}, {5, 160}, {6, 300}, {30, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(RetryDelay(c.failures)).count(),
              c.seconds)
        << c.failures;
  }
}

TEST_F(DeliveryTest, RefusedUploadIsRetriedAfterItsWaitAndTheOtherCameraIsLeftAlone) {
  kivra_test::BiostarSim sim(Users(3));
  kivra_test::CameraSim refusing, good;
  Connect(sim);
  AddCamera(refusing, "127.0.0.1");
  AddCamera(good, "localhost");
  timed_.pathServei = cycles_.pathServei;
  // Each attempt is refused twice: under the temporary name, then under the file's own.
  refusing.SetRefuseNextUploads(4);
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(refusing.Calls().refused_uploads, 2);
  EXPECT_EQ(good.Loaded().size(), 1u);
  ASSERT_EQ(Log("Camera \"127.0.0.1\" ERROR: ").size(), 1u) << ::testing::PrintToString(log_);
  EXPECT_NE(Log("Camera \"127.0.0.1\" ERROR: ")[0].find("550"), std::string::npos);

  // Within its 10 s wait the camera is not tried; then it is, and refused again.
  clock_->Advance(std::chrono::seconds(9));
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(refusing.Calls().refused_uploads, 2);
  clock_->Advance(std::chrono::seconds(2));
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(refusing.Calls().refused_uploads, 4);
  // The second failure waits 20 s.
  clock_->Advance(std::chrono::seconds(19));
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_TRUE(refusing.Loaded().empty());
  clock_->Advance(std::chrono::seconds(2));
  log_.clear();
  timed_.Timer_ActualitzarWhiteListTimer();
  ASSERT_EQ(refusing.Loaded().size(), 1u);
  EXPECT_EQ(refusing.Loaded()[0].lines, good.Loaded()[0].lines);
  EXPECT_THAT(log_, ElementsAre("Camera \"127.0.0.1\": WhiteList.txt sent to FTP",
                                "Camera \"127.0.0.1\": WhiteList.txt loaded"));
  EXPECT_EQ(good.Uploads().size(), 1u) << "a camera holding the list gets no second upload";
  EXPECT_EQ(good.Calls().load_whitelist, 1);

  // Held everywhere: later ticks contact nobody.
  clock_->Advance(std::chrono::minutes(10));
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(refusing.Uploads().size(), 1u);
  EXPECT_EQ(good.Uploads().size(), 1u);
}

TEST_F(DeliveryTest, CameraRetryWaitsOnTheMonotonicClock) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim refusing;
  Connect(sim);
  AddCamera(refusing, "127.0.0.1");
  timed_.pathServei = cycles_.pathServei;
  // An attempt fails when both the temporary name and the direct store are refused.
  refusing.SetRefuseNextUploads(2);
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  ASSERT_EQ(refusing.Calls().refused_uploads, 2);
  // The wall clock set back two hours, then 11 s pass: the 10 s wait is over.
  clock_->Set(clock_->Now() - std::chrono::hours(2));
  clock_->Advance(std::chrono::seconds(11));
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(refusing.Loaded().size(), 1u);
  // Set forward, it hurries nobody: a second failure still waits its 20 s.
  refusing.SetRefuseNextUploads(2);
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    ASSERT_TRUE(db.UpgradeCameraField(1, "ftp_filename", "Other.txt"));
  }
  timed_.Timer_ActualitzarWhiteListTimer();
  ASSERT_EQ(refusing.Calls().refused_uploads, 4);
  clock_->Set(clock_->Now() + std::chrono::hours(3));
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(refusing.Calls().refused_uploads, 4);
  EXPECT_EQ(refusing.Loaded().size(), 1u);
}

TEST_F(DeliveryTest, CameraAddedOrEditedLaterGetsTheListWithoutAnyPlateChange) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim first, added;
  Connect(sim);
  AddCamera(first, "127.0.0.1");
  Publish();
  ASSERT_EQ(first.Loaded().size(), 1u);

  AddCamera(added, "localhost");
  sim.ClearRequests();
  Tick();
  ASSERT_EQ(added.Loaded().size(), 1u);
  EXPECT_EQ(added.Loaded()[0].lines, first.Loaded()[0].lines);
  EXPECT_EQ(first.Uploads().size(), 1u);
  EXPECT_TRUE(sim.Requests().empty()) << "no Biostar2 request without a publication request";

  // A changed field (here the file name) counts as a camera to serve again.
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    ASSERT_TRUE(db.UpgradeCameraField(1, "ftp_filename", "Other.txt"));
  }
  Tick();
  EXPECT_THAT(first.Uploads(), ElementsAre("WhiteList.txt", "Other.txt"));
  EXPECT_EQ(added.Uploads().size(), 1u);
}

TEST_F(DeliveryTest, CamerasAtAnIpv6AddressWithOrWithoutBracketsReceiveTheList) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim::Options on_ipv6;
  on_ipv6.host = "::1";
  kivra_test::CameraSim plain(on_ipv6), bracketed(on_ipv6);
  Connect(sim);
  AddCamera(plain, "::1");
  // An older table may hold the URL form; it is served as it stands.
  AddCamera(bracketed, "[::1]");
  timed_.pathServei = cycles_.pathServei;
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  for (const auto* camera : {&plain, &bracketed}) {
    ASSERT_EQ(camera->Loaded().size(), 1u) << ::testing::PrintToString(log_);
    EXPECT_TRUE(camera->Loaded()[0].well_formed) << camera->Loaded()[0].reason;
    EXPECT_EQ(camera->Uploads(), std::vector<std::string>{"WhiteList.txt"});
  }
  EXPECT_THAT(Log("Camera \"::1\": WhiteList.txt loaded"), ::testing::SizeIs(1));
  EXPECT_THAT(Log("Camera \"[::1]\": WhiteList.txt loaded"), ::testing::SizeIs(1));
}

// The camera's FTP server is ProFTPD on a small file system; its HTTP side the simulator.
TEST_F(DeliveryTest, AFullDiskKeepsTheWholePreviousListAndTheLogNamesTheRefusal) {
  if (std::string why = kivra_test::ProFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<kivra_test::ProFtpd> ftp;
  try {
    ftp = std::make_unique<kivra_test::ProFtpd>(kivra_test::ProFtpd::Options{"", 64});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  kivra_test::BiostarSim sim(Users(50));
  kivra_test::CameraSim http;
  Connect(sim);
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", http.http_port_text(), http.http_user(),
                             http.http_password(), ftp->port_text(), ftp->user(), ftp->password(),
                             "WhiteList.txt"));
  }
  timed_.pathServei = cycles_.pathServei;
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  const std::string previous = kivra_test::ReadFile(ftp->home() / "WhiteList.txt");
  ASSERT_NE(previous.find("P50,50\r\n"), std::string::npos);

  // Nearly all the rest of the disk taken; a list of 3,000 plates does not fit.
  ftp->Put("filler", std::string(40 * 1024, 'f'));
  for (int i = 51; i <= 3000; ++i)
    sim.PutUser(User(std::to_string(i), R"({"Plate":"PLATE)" + std::to_string(i) + R"("})"));
  log_.clear();
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(kivra_test::ReadFile(ftp->home() / "WhiteList.txt"), previous);
  ASSERT_EQ(Log("Camera \"127.0.0.1\" ERROR: ").size(), 1u) << ::testing::PrintToString(log_);
  EXPECT_EQ(Log("Camera \"127.0.0.1\" ERROR: ")[0],
            "Camera \"127.0.0.1\" ERROR: 451 Transfer aborted. Input/output error");
  EXPECT_EQ(StatusJson().FindValue("cameras[0].last_error")->Text(),
            "451 Transfer aborted. Input/output error");

  // Room again: the retry stores the new list whole.
  std::filesystem::remove(ftp->home() / "filler");
  // Two failures in a row (the simulator's HTTP side has no file to load): 20 s.
  clock_->Advance(std::chrono::seconds(21));
  log_.clear();
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_THAT(Log("Camera \"127.0.0.1\": WhiteList.txt sent to FTP"), ::testing::SizeIs(1))
      << ::testing::PrintToString(log_);
  const std::string now_held = kivra_test::ReadFile(ftp->home() / "WhiteList.txt");
  EXPECT_EQ(now_held.rfind("\xEF\xBB\xBF"
                           "0000AAA,1\r\n",
                           0),
            0u);
  EXPECT_NE(now_held.find("PLATE3000,3000\r\n"), std::string::npos);
}

// What a camera's FTP server refused is said once and remembered for the next lists.
TEST_F(DeliveryTest, ACamerasRefusedWayIsLoggedOnceAndRemembered) {
  if (std::string why = kivra_test::ProFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* config;
    const char* line;
  } cases[] = {
      {"<Limit RNFR RNTO>\n  DenyAll\n</Limit>\n",
       "Camera \"127.0.0.1\": upload under a temporary name and rename refused (550 "},
      {"<Limit PASV EPSV>\n  DenyAll\n</Limit>\n", "Camera \"127.0.0.1\": passive mode refused (5"},
      {"<Limit SIZE>\n  DenyAll\n</Limit>\n",
       "Camera \"127.0.0.1\": the size of a stored file is not told (SIZE: 550 "},
  };
  int next_user = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    kivra_test::ProFtpd ftp({c.config});
    kivra_test::BiostarSim sim(Users(2, next_user));
    kivra_test::CameraSim http;
    Connect(sim);
    {
      common::TdmDDBB db;
      db.connectar(cycles_.pathServei + "DDBB.db");
      for (int id = 1; id <= 5; ++id) db.DeleteCamera(id);  // the case before's camera
      int id = 0;
      ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", http.http_port_text(), http.http_user(),
                               http.http_password(), ftp.port_text(), ftp.user(), ftp.password(),
                               "WhiteList.txt"));
    }
    timed_.pathServei = cycles_.pathServei;
    log_.clear();
    for (int round = 0; round < 2; ++round) {
      sim.PutUser(User(std::to_string(100 + next_user),
                       R"({"Plate":"R)" + std::to_string(round) + R"("})"));
      ++next_user;
      timed_.PublishRequested.Set(true);
      timed_.Timer_ActualitzarWhiteListTimer();
      EXPECT_NE(kivra_test::ReadFile(ftp.home() / "WhiteList.txt")
                    .find("R" + std::to_string(round) + ","),
                std::string::npos);
    }
    EXPECT_EQ(Log(c.line).size(), 1u) << ::testing::PrintToString(log_);
  }
}

TEST_F(DeliveryTest, DatedCopiesOfOneSecondAreKeptApartAndOldOnesGo) {
  kivra_test::BiostarSim sim(Users(2));
  Connect(sim);
  timed_.pathServei = cycles_.pathServei;
  std::filesystem::create_directories(folder_.path() / "logs");
  const auto logs = folder_.path() / "logs";
  // 10:00 on 14 June 2025 is now: 90 days back is 16 March 10:00.
  for (const char* name :
       {"WhiteList20250316095959.txt", "WhiteList20250101000000_2.txt",
        "WhiteList20250316100001.txt", "WhiteList-notes.txt", "log_20250101.log"}) {
    kivra_test::WriteFile(logs / name, "x\r\n");
  }
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  sim.PutUser(User("3", R"({"Plate":"P3"})"));
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();  // the same second on the clock

  const std::string first = kivra_test::ReadFile(logs / "WhiteList20250614100000.txt");
  const std::string second = kivra_test::ReadFile(logs / "WhiteList20250614100000_2.txt");
  EXPECT_EQ(first.find("P3,"), std::string::npos);
  EXPECT_NE(second.find("P3,3\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(logs / "WhiteList20250316095959.txt"));
  EXPECT_FALSE(std::filesystem::exists(logs / "WhiteList20250101000000_2.txt"));
  for (const char* kept :
       {"WhiteList20250316100001.txt", "WhiteList-notes.txt", "log_20250101.log"}) {
    EXPECT_TRUE(std::filesystem::exists(logs / kept)) << kept;
  }
  EXPECT_THAT(Log("2 dated WhiteList copies"),
              ElementsAre("2 dated WhiteList copies older than 90 days removed: "
                          "WhiteList20250101000000_2.txt ... WhiteList20250316095959.txt"));

  // 0 keeps every copy.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, kCopiesKeepDaysKey, 0);
  clock_->Advance(std::chrono::hours(24) * 400);
  sim.PutUser(User("4", R"({"Plate":"P4"})"));
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  EXPECT_TRUE(std::filesystem::exists(logs / "WhiteList20250316100001.txt"));
  EXPECT_TRUE(std::filesystem::exists(logs / "WhiteList20250614100000.txt"));
}

TEST_F(DeliveryTest, MassRemovalIsHeldUntilReleasedOnce) {
  kivra_test::BiostarSim sim(Users(40));
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  ASSERT_EQ(camera.Loaded()[0].lines.size(), 41u);

  // An empty group listing would remove all 40.
  for (int i = 1; i <= 40; ++i) sim.DeleteUser(std::to_string(i));
  log_.clear();
  Publish();
  Tick();
  Tick();
  EXPECT_EQ(camera.Loaded().size(), 1u) << "the camera keeps its 40 plates";
  auto held = Log("WhiteList NOT published");
  ASSERT_EQ(held.size(), 1u) << "said once for one held list: " << ::testing::PrintToString(log_);
  EXPECT_NE(held[0].find("would remove 40 of the 40 published plates (limit 50%)"),
            std::string::npos)
      << held[0];
  EXPECT_NE(held[0].find("\"whitelist-guard-accept\" = 1"), std::string::npos) << held[0];
  EXPECT_TRUE(Log("--> NEW WhiteList").empty());
  EXPECT_TRUE(cycles_.PublishRequested.Requested()) << "the request stays";
  EXPECT_NE(Events().find("Warning"), std::string::npos) << Events();
  EXPECT_NE(Events().find("would remove 40 of the 40"), std::string::npos) << Events();
  cycles_.WriteStatus();
  EXPECT_TRUE(StatusJson().FindValue("publication.held")->kind() ==
              api_client::JsonValue::Kind::True);

  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  Tick();
  ASSERT_EQ(camera.Loaded().size(), 2u);
  EXPECT_EQ(camera.Loaded()[1].lines, std::vector<std::string>{"0000AAA,1"});
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "whitelist-guard-accept"), 0);
  EXPECT_FALSE(cycles_.PublishRequested.Requested());

  // A release set while nothing is held is put back, with a line.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  sim.PutUser(User("41", R"({"Plate":"P41"})"));
  log_.clear();
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 3u);
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "whitelist-guard-accept"), 0);
  EXPECT_EQ(Log("\"whitelist-guard-accept\" = 1 reset: no whitelist is held").size(), 1u)
      << ::testing::PrintToString(log_);
}

TEST_F(DeliveryTest, HeldListIsCollectedAgainWithABackOffAndReleasedOnlyForItself) {
  kivra_test::BiostarSim sim(Users(40));
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  timed_.pathServei = cycles_.pathServei;
  timed_.PublishRequested.Set(true);
  timed_.Timer_ActualitzarWhiteListTimer();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  for (int i = 1; i <= 40; ++i) sim.DeleteUser(std::to_string(i));
  auto logins = [&] {
    auto r = sim.Requests();
    return std::count_if(r.begin(), r.end(), [](const kivra_test::BiostarRequest& q) {
      return q.path.find("login") != std::string::npos;
    });
  };
  auto tick_after = [&](std::chrono::seconds s) {
    clock_->Advance(s);
    timed_.Timer_ActualitzarWhiteListTimer();
  };
  sim.ClearRequests();
  timed_.PublishRequested.Set(true);
  tick_after(std::chrono::seconds(0));
  ASSERT_EQ(logins(), 1);
  // 1 minute, then 2: the ticks between make no request.
  for (int i = 0; i < 5; ++i) tick_after(std::chrono::seconds(10));
  EXPECT_EQ(logins(), 1);
  tick_after(std::chrono::seconds(10));
  EXPECT_EQ(logins(), 2);
  tick_after(std::chrono::seconds(119));
  EXPECT_EQ(logins(), 2);
  tick_after(std::chrono::seconds(1));
  EXPECT_EQ(logins(), 3);
  // A new limit is looked at at once, whatever the back-off.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-max-removed-percent",
                                   90);
  tick_after(std::chrono::seconds(10));
  EXPECT_EQ(logins(), 4);
  EXPECT_EQ(camera.Loaded().size(), 1u) << "still held at 90%";
  common::TAPIRegistry::DelValue(common::ConfigKeyName, "whitelist-guard-max-removed-percent");
  tick_after(std::chrono::seconds(10));
  EXPECT_EQ(logins(), 5);

  auto held = Log("WhiteList NOT published");
  ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(log_);
  const std::string digest = StatusJson().FindValue("publication.held_digest")->Text();
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_NE(held[0].find("(list " + digest + ")"), std::string::npos) << held[0];
  // A service that has synchronised: the held list is then its one warning.
  TSyncReport synchronised;
  synchronised.ran = true;
  timed_.Status.SetSync(synchronised);
  timed_.WriteStatus();
  auto status = SetupStatus();
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_NE(status.output.find("a new whitelist is held"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find(digest), std::string::npos) << status.output;

  // The list changes before the release is seen: the release is not for it.
  sim.PutUser(User("1", R"({"Plate":"P1"})"));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  tick_after(std::chrono::seconds(10));
  EXPECT_EQ(camera.Loaded().size(), 1u);
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "whitelist-guard-accept"), 0);
  EXPECT_EQ(Log("\"whitelist-guard-accept\" = 1 reset: it was not set for the list").size(), 1u)
      << ::testing::PrintToString(log_);
  EXPECT_EQ(Log("WhiteList NOT published").size(), 2u) << "the new held list is named";
  // Released for the list now held, it goes through at the next tick.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  tick_after(std::chrono::seconds(10));
  ASSERT_EQ(camera.Loaded().size(), 2u);
  EXPECT_EQ(camera.Loaded()[1].lines, (std::vector<std::string>{"0000AAA,1", "P1,1"}));
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "whitelist-guard-accept"), 0);
  EXPECT_EQ(SetupStatus().exit_code, 0) << SetupStatus().output;
}

TEST_F(DeliveryTest, GuardLimitsFromTheConfiguration) {
  struct Case {
    const char* name;
    int published, kept;
    int percent;  // -1: not set
    bool held;
  } cases[] = {
      {"9 of 9 go: under the minimum count", 9, 0, -1, false},
      {"10 of 10 go", 10, 0, -1, true},
      {"half goes: at the limit, not over it", 20, 10, -1, false},
      {"11 of 20 go", 20, 9, -1, true},
      {"100 turns the guard off", 20, 0, 100, false},
      {"a lower limit", 40, 28, 25, true},
  };
  for (const auto& c : cases) {
    kivra_test::TempDir folder;
    std::filesystem::create_directories(folder.path() / "logs");
    cycles_.pathServei = folder.str() + "/";
    if (c.percent < 0) {
      common::TAPIRegistry::DelValue(common::ConfigKeyName, "whitelist-guard-max-removed-percent");
    } else {
      common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-max-removed-percent",
                                       c.percent);
    }
    kivra_test::BiostarSim sim(Users(c.published));
    Connect(sim);
    Publish();
    for (int i = c.kept + 1; i <= c.published; ++i) sim.DeleteUser(std::to_string(i));
    log_.clear();
    Publish();
    EXPECT_EQ(Log("WhiteList NOT published").size(), c.held ? 1u : 0u) << c.name;
    EXPECT_EQ(Log("--> NEW WhiteList").size(), c.held ? 0u : 1u) << c.name;
  }
}

TEST_F(DeliveryTest, MissingConnectionValuesAreNamedAndNothingIsRequested) {
  kivra_test::BiostarSim sim(Users(1));
  struct Case {
    const char* key;
    std::string value;
    const char* line;
    const char* error;
  } cases[] = {
      {"kivra-api-url", "", "Configuration: \"kivra-api-url\" is missing or empty",
       "URL using bad/illegal format or missing URL"},
      {"kivra-api-url", "ftp://127.0.0.1/api/",
       "Configuration: \"kivra-api-url\" is not an http or https address",
       "URL using bad/illegal format or missing URL"},
      {"kivra-api-url", "127.0.0.1:80/api/",
       "Configuration: \"kivra-api-url\" is not an http or https address",
       "URL using bad/illegal format or missing URL"},
      {"kivra-userid", "", "Configuration: \"kivra-userid\" is missing or empty", "Invalid Login"},
      {"kivra-password", "", "Configuration: \"kivra-password\" is missing or empty",
       "Invalid Login"},
  };
  std::set<std::string> named;
  for (const auto& c : cases) {
    Connect(sim);
    common::TAPIRegistry::SetString(common::ConfigKeyName, c.key, c.value);
    log_.clear();
    sim.ClearRequests();
    cycles_.TimerRefreshWhiteList();
    ASSERT_GE(log_.size(), 2u) << c.line;
    EXPECT_EQ(log_[0], c.line);
    EXPECT_EQ(log_[1], std::string("--> ERROR: TimerRefreshWhitelist: ") + c.error);
    cycles_.PublishRequested.Set(true);
    EXPECT_THROW(Tick(), std::exception) << c.line;
    EXPECT_THROW(Tick(), std::exception) << c.line;
    // The publication names a fault once, not at every tick.
    EXPECT_EQ(Log(c.line).size(), named.insert(c.line).second ? 2u : 1u) << c.line;
    EXPECT_TRUE(sim.Requests().empty()) << c.line;
    cycles_.PublishRequested.Set(false);
  }
}

TEST_F(DeliveryTest, StatusFileAndTheExitCodesOfKivraSetupStatus) {
  // No status yet is UNKNOWN to a monitor, not a fault of the site.
  EXPECT_EQ(SetupStatus().exit_code, 3) << SetupStatus().output;

  kivra_test::BiostarSim sim(Users(3));
  kivra_test::CameraSim good, refusing;
  Connect(sim);
  AddCamera(good, "127.0.0.1");
  cycles_.TimerRefreshWhiteList();
  Tick();
  auto ok = SetupStatus();
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_NE(ok.output.find("Camera 1 127.0.0.1: holds the current list"), std::string::npos)
      << ok.output;
  auto doc = StatusJson();
  EXPECT_EQ(doc.FindValue("version")->Text(), "V.2.1.0");
  EXPECT_EQ(doc.FindValue("synchronisation.users")->Text(), "3");
  EXPECT_EQ(doc.FindValue("synchronisation.cards_created")->Text(), "3");
  EXPECT_EQ(doc.FindValue("synchronisation.cards_assigned")->Text(), "3");
  EXPECT_EQ(doc.FindValue("publication.plates")->Text(), "3");
  EXPECT_EQ(doc.FindValue("publication.digest")->Text().size(), 64u);
  EXPECT_EQ(doc.FindValue("publication.dated_copy")->Text().rfind("logs/WhiteList", 0), 0u);
  EXPECT_EQ(doc.FindValue("cameras[0].address")->Text(), "127.0.0.1");
  auto text = kivra_test::ReadFile(folder_.path() / "status.json");
  EXPECT_EQ(text.find("rest-Pa55"), std::string::npos) << "no password in the status";
  EXPECT_EQ(text.find("ftp-Pa55"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(folder_.path() / "status.json").permissions() &
                std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  refusing.SetRefuseFtpLogin(true);
  AddCamera(refusing, "localhost");
  Tick();
  auto attention = SetupStatus();
  EXPECT_EQ(attention.exit_code, 1) << attention.output;
  EXPECT_NE(attention.output.find("Camera 2 localhost: does NOT hold the current list"),
            std::string::npos)
      << attention.output;
  EXPECT_EQ(StatusJson().FindValue("cameras[1].failures_in_a_row")->Text(), "1");

  // A failed synchronisation run is critical, even with every camera served.
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    ASSERT_TRUE(db.DeleteCamera(2));
  }
  Tick();
  EXPECT_EQ(SetupStatus().exit_code, 0) << SetupStatus().output;
  Connect(sim, "wrong");
  cycles_.TimerRefreshWhiteList();
  auto failed = SetupStatus();
  EXPECT_EQ(failed.exit_code, 2) << failed.output;
  EXPECT_EQ(
      failed.output.rfind("KIVRA CRITICAL - the last synchronisation failed: Invalid Login", 0), 0u)
      << failed.output;
}

TEST_F(DeliveryTest, ListWhoseDatedCopyFailsIsStillDelivered) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  // A file where the folder should be: the copy cannot be written.
  std::filesystem::remove_all(folder_.path() / "logs");
  kivra_test::WriteFile(folder_.path() / "logs", "not a folder");
  Publish();
  ASSERT_EQ(Log("ERROR Upgrade WhiteList: ").size(), 1u) << ::testing::PrintToString(log_);
  ASSERT_EQ(camera.Loaded().size(), 1u);
  EXPECT_EQ(camera.Loaded()[0].lines.size(), 3u);
  EXPECT_EQ(log_.back(), "--> NEW WhiteList\r\n");
}

TEST_F(DeliveryTest, ListPublishedJustBeforeAStopReachesTheCamerasAfterTheRestart) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 1u);

  // The plate made it into the published table, and the process ended there.
  sim.PutUser(User("3", R"({"Plate":"P3"})"));
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    ASSERT_TRUE(db.AddNewRecord("P3", "3"));
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((cycles_.pathServei + "DDBB.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "insert into whitelist select * from whitelist_new;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  log_.clear();
  Publish();
  EXPECT_TRUE(Log("--> NEW WhiteList").empty()) << "nothing new to publish";
  ASSERT_EQ(camera.Loaded().size(), 2u);
  auto lines = camera.Loaded()[1].lines;
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0000AAA,1", "P1,1", "P2,2", "P3,3"}));
}

}  // namespace

namespace {

// A users answer of `rows` copies of `row` (an object or an array of any shape).
std::string ListingOf(const std::string& row, int rows) {
  std::string text = R"({"UserCollection":{"total":")" + std::to_string(rows) + R"(","rows":[)";
  for (int i = 0; i < rows; ++i) text += (i == 0 ? "" : ",") + row;
  return text + R"(]},"Response":{"code":"0","message":"Success"}})";
}

}  // namespace

// Rows the records cannot use still count: past "users-max", both cycles refuse
// the whole listing at once with one line, and nothing is created or published.
TEST_F(CyclesTest, ListingOverTheUsersMaximumFailsTheRunWithOneLine) {
  for (const std::string row : {"{}", "[]", R"({"user_id":"9","name":"x"})"}) {
    SCOPED_TRACE(row);
    kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
    Connect(sim);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "users-max", 3);
    kivra_test::BiostarFault listing;
    listing.body = ListingOf(row, 4);
    listing.path_contains = "users?";
    listing.method = "GET";
    listing.count = 2;
    sim.InjectFault(listing);
    log_.clear();
    cycles_.TimerRefreshWhiteList();
    EXPECT_THAT(
        log_,
        ElementsAre("START refresh-whitelist: (" + std::to_string(cycles_.RefreshRunCount) + ")",
                    "--> ERROR: TimerRefreshWhitelist: The users answer holds 4 "
                    "users, more than the \"users-max\" of 3",
                    "END refresh-whitelist: (" + std::to_string(cycles_.RefreshRunCount) + ")"));
    EXPECT_THAT(Paths(sim), ElementsAre("POST /api/login", "GET /api/users?"));

    cycles_.PublishRequested.Set(true);
    EXPECT_THROW(cycles_.Timer_ActualitzarWhiteListTimer(), api_client::TooManyUsersError);
    EXPECT_TRUE(cycles_.PublishRequested.Requested());
  }
}

TEST_F(CyclesTest, UsersMaximumIsOneMillionUnlessConfigured) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  Connect(sim);
  kivra_test::BiostarFault listing;
  listing.body = ListingOf("{}", 1000001);
  listing.path_contains = "users?";
  listing.method = "GET";
  sim.InjectFault(listing);
  cycles_.TimerRefreshWhiteList();
  EXPECT_EQ(Log("--> ERROR").at(0),
            "--> ERROR: TimerRefreshWhitelist: The users answer holds 1000001 users, more than "
            "the \"users-max\" of 1000000");
  // Exactly at the maximum the listing is read.
  listing.body = ListingOf("{}", 1000000);
  sim.InjectFault(listing);
  log_.clear();
  cycles_.TimerRefreshWhiteList();
  EXPECT_TRUE(Log("--> ERROR").empty());
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=0 / ERRORS=0");
}

// A user's cards are walked in its answer, thousands of them, and the new card is
// assigned beside every one in order.
TEST_F(CyclesTest, UserWithManyCardsGetsItsCardBesideAllOfThem) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  Connect(sim);
  std::string cards;
  const int held = 20000;
  for (int i = 1; i <= held; ++i) {
    cards += (i == 1 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) +
             R"(","card_id":")" + std::to_string(100000 + i) + R"("})";
  }
  kivra_test::BiostarFault user;
  user.body = R"({"User":{"user_id":"7","cards":[)" + cards +
              R"(]},"Response":{"code":"0","message":"Success"}})";
  user.path_contains = "users/7";
  user.method = "GET";
  sim.InjectFault(user);
  // The simulator has none of those cards: the assignment is taken as it comes.
  kivra_test::BiostarFault accepted;
  accepted.body = R"({"Response":{"code":"0","message":"Success"}})";
  accepted.path_contains = "users/7";
  accepted.method = "PUT";
  sim.InjectFault(accepted);
  cycles_.TimerRefreshWhiteList();
  std::string assigned;
  for (const auto& r : sim.Requests()) {
    if (r.method == "PUT") assigned = r.body;
  }
  ASSERT_FALSE(assigned.empty());
  auto body = api_client::ParseJson(assigned);
  ASSERT_EQ(body.FindValue("User.cards")->Items().size(), static_cast<std::size_t>(held + 1));
  EXPECT_EQ(body.FindValue("User.cards[0].id")->Text(), "1");
  EXPECT_EQ(body.FindValue("User.cards[19999].id")->Text(), "20000");
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1 / ERRORS=0");
  // The log line names the first cards and how many more, not all 20,001.
  std::string first;
  for (int i = 1; i <= 20; ++i) first += R"({"id":")" + std::to_string(i) + R"("},)";
  EXPECT_EQ(Log("Assigned Card").at(0),
            "User 7 -> Assigned Card: 7 [" + first + "... (19981 more cards)]");
}
