// The card synchronisation against the simulated Biostar2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cycles_fixture.h"

namespace {

using cycles_fixture::CyclesTest;
using cycles_fixture::DeliveryTest;
using cycles_fixture::kMatricula;
using cycles_fixture::PublicationTest;
using cycles_fixture::User;
using cycles_fixture::WideListing;
using ::testing::ElementsAre;

TEST_F(CyclesTest, PlateBecomesCardAssignedBesideExistingCards) {
  kivra_test::BiostarSim sim(
      R"({"cards":[{"id":"12","card_id":"777"}],"users":[)" +
      User("A1b", R"({")" + kMatricula + R"(":"1234ABC"})", R"(,"cards":[{"id":"12"}])") + "]}");
  Connect(sim);
  cycles_.Sync().Run();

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
  EXPECT_TRUE(cycles_.PublishRequested().Requested());

  // The next run finds the card: nothing beyond reading the user.
  sim.ClearRequests();
  log_.clear();
  cycles_.Sync().Run();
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
  cycles_.Sync().Run();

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
    cycles_.Sync().Run();
    EXPECT_FALSE(cycles_.PublishRequested().Requested()) << "empty user list";
    EXPECT_THAT(log_,
                ElementsAre("START refresh-whitelist: (1)", "Modified Users -> OK=0 / ERRORS=0",
                            "END refresh-whitelist: (1)"));
  }
  {
    kivra_test::BiostarSim sim(R"({"users":[)" + User("9", "{}") + "]}");
    Connect(sim);
    cycles_.Sync().Run();
    EXPECT_TRUE(cycles_.PublishRequested().Requested()) << "users without plates";
  }
}

TEST_F(CyclesTest, FailuresOfOneUserAndOfTheRun) {
  kivra_test::BiostarSim sim(R"({"cards":[{"id":"30","card_id":"65198"}],"users":[)" +
                             User("A1b", R"({"Plate":"1234ABC"})") + "," +
                             User("7", R"({"Plate":"9999ZZZ"})") + "," +
                             User("9", "{}", R"(,"cards":[{"id":"30"}])") + "]}");
  Connect(sim);
  // Card 65198 exists and belongs to user 9, so A1b can neither create nor take it.
  cycles_.Sync().Run();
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
  cycles_.Sync().Run();
  EXPECT_EQ(Log("ERROR User 8").at(0),
            "ERROR User 8 -> \"User-Cards: Failed to get data for 'wiegand_format'");

  log_.clear();
  Connect(sim, "wrong");
  cycles_.Sync().Run();
  EXPECT_THAT(log_, ElementsAre("--> ERROR: TimerRefreshWhitelist: Invalid Login",
                                "END refresh-whitelist: (3)"));
  EXPECT_FALSE(cycles_.PublishRequested().Requested());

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
  cycles_.Sync().Run();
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
    cycles_.Sync().Run();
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
    cycles_.Sync().Run();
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
    cycles_.Sync().Run();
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
  cycles_.Sync().Run();
  // The user still lacks its card: an error, not an OK.
  EXPECT_THAT(Log("User"), ElementsAre("User: 7 / User 7 / 9999ZZZ / Card NOT exists",
                                       R"(ERROR User 7 on "putUser" -> 7 [{"id":"30"}]: Locked)",
                                       "Modified Users -> OK=0 / ERRORS=1"));
  cycles_.Sync().Run();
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
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, service::TCardSync::kParallelKey, 1);
    sim.InjectFault(listing);
    cycles_.Sync().Run();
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
  cycles_.Sync().Run();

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
  cycles_.Sync().Run();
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
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, service::TCardSync::kParallelKey, 1);
  cycles_.Sync().Run();
  auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1003u) << "login, listing, 1,000 users, logout";
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(api_.ConnectionsMade(), 1);
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1000 / ERRORS=0");
}

TEST_F(CyclesTest, OutsideTextWithLineBreaksStaysOnItsLogLine) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"66","name":"Eve\r\n20/12/2026 10:00:00 - Service Stopped",)"
      R"("custom_fields":{"Plate":"6666\nFFF"}}]})");
  Connect(sim);
  cycles_.Sync().Run();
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
    cycles_.Sync().Run();
  }
  EXPECT_EQ(Log("Modified Users").at(0), "Modified Users -> OK=1 / ERRORS=0");
  EXPECT_EQ(proxy.Connections(), 0);

  log_.clear();
  sim.ClearRequests();
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-proxy", address);
  cycles_.Sync().Run();
  EXPECT_GE(proxy.Connections(), 1);
  EXPECT_TRUE(sim.Requests().empty());
  EXPECT_EQ(Log("--> ERROR: TimerRefreshWhitelist: ").size(), 1u);
}

// A users answer of `rows` copies of `row` (an object or an array of any shape).
std::string ListingOf(const std::string& row, int rows) {
  std::string text = R"({"UserCollection":{"total":")" + std::to_string(rows) + R"(","rows":[)";
  for (int i = 0; i < rows; ++i) text += (i == 0 ? "" : ",") + row;
  return text + R"(]},"Response":{"code":"0","message":"Success"}})";
}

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
    cycles_.Sync().Run();
    EXPECT_THAT(
        log_,
        ElementsAre("START refresh-whitelist: (" + std::to_string(cycles_.Sync().Runs()) + ")",
                    "--> ERROR: TimerRefreshWhitelist: The users answer holds 4 "
                    "users, more than the \"users-max\" of 3",
                    "END refresh-whitelist: (" + std::to_string(cycles_.Sync().Runs()) + ")"));
    EXPECT_THAT(Paths(sim), ElementsAre("POST /api/login", "GET /api/users?"));

    cycles_.PublishRequested().Set(true);
    EXPECT_THROW(cycles_.Publication().Tick(), api_client::TooManyUsersError);
    EXPECT_TRUE(cycles_.PublishRequested().Requested());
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
  cycles_.Sync().Run();
  EXPECT_EQ(Log("--> ERROR").at(0),
            "--> ERROR: TimerRefreshWhitelist: The users answer holds 1000001 users, more than "
            "the \"users-max\" of 1000000");
  // Exactly at the maximum the listing is read.
  listing.body = ListingOf("{}", 1000000);
  sim.InjectFault(listing);
  log_.clear();
  cycles_.Sync().Run();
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
  cycles_.Sync().Run();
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

}  // namespace
