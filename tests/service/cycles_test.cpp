#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api_client/Json.h"
#include "biostar_sim.h"
#include "camera_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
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
    InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    cycles_.pathServei = folder_.str() + "/";
  }

  void Connect(kivra_test::BiostarSim& sim, const std::string& password = "admin") {
    TAPIRegistry::SetString(ConfigKeyName, "kivra-api-url", sim.url());
    TAPIRegistry::SetString(ConfigKeyName, "kivra-userid", "admin");
    TAPIRegistry::SetString(ConfigKeyName, "kivra-password",
                            TCrypt::EncodePWDEx(password, TCrypt::SecurityKey(), 0, 5));
    TAPIRegistry::SetInteger(ConfigKeyName, "wiegand_format", 1);
  }

  void AddCamera(const kivra_test::CameraSim& camera, const std::string& ip = "127.0.0.1") {
    TdmDDBB db;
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
  TDM_Comuns comuns_;
  TdmDDBB ddbb_;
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
                             User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  Connect(sim);
  // Card 65198 exists unassigned, so creating it for A1b is refused.
  cycles_.TimerRefreshWhiteList();
  ASSERT_EQ(Log("ERROR User A1b").size(), 2u);
  EXPECT_EQ(Log("ERROR User A1b")[0].rfind("ERROR User A1b on \"postCard\" -> Id.65198: ", 0), 0u);
  EXPECT_EQ(Log("ERROR User A1b")[1].rfind(
                "ERROR User A1b -> \"User-Cards: On NOT Card Exists ->  not assigned: ", 0),
            0u)
      << Log("ERROR User A1b")[1];
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1 / ERRORS=1");
  EXPECT_EQ(sim.CardNumbersOf("7"), std::vector<std::string>{"7"});

  log_.clear();
  TAPIRegistry::DelValue(ConfigKeyName, "wiegand_format");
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
    TdmDDBB db;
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

}  // namespace
