// The whitelist publication: what is collected, left out and published.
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

// User "A1b" has an id that is not a number and is published under 65198, the same for both of its
// plates, while user 7 keeps 7 as card number. One camera and one database see three runs in a
// row, so each step builds on the list the run before it left.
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
  // The file for the camera starts with the three bytes of the UTF-8 mark, and its first entry,
  // 0000AAA,1, belongs to no user. The dated copy checked below has the same lines without the
  // mark.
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
  EXPECT_FALSE(cycles_.PublishRequested().Requested());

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

// The replaced answer covers only requests with group_id=1 in their path. Going on without the
// unreadable user would look just like a plate removed on purpose, so the run must throw, send
// nothing and keep its request.
TEST_F(PublicationTest, AnUnreadableUserFailsTheRunRatherThanGoMissing) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  kivra_test::BiostarFault listing;
  listing.body = WideListing();
  listing.path_contains = "group_id=1";
  sim.InjectFault(listing);
  cycles_.PublishRequested().Set(true);
  EXPECT_THROW(cycles_.Publication().Tick(), std::exception);
  EXPECT_TRUE(cycles_.PublishRequested().Requested());
  EXPECT_TRUE(camera.Loaded().empty());
}

TEST_F(PublicationTest, NotRequestedDoesNothing) {
  kivra_test::BiostarSim sim("{}");
  Connect(sim);
  cycles_.Publication().Tick();
  EXPECT_TRUE(sim.Requests().empty());
  // No database file either: the request is looked at before the database is opened or created.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "DDBB.db"));
  EXPECT_TRUE(log_.empty());
}

// The request is set once and has to last through two failures, the connection made with "wrong"
// and a status 500, until the third tick serves it.
TEST_F(PublicationTest, FailedRunKeepsTheRequestAndIsRetried) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim, "wrong");
  AddCamera(camera);
  cycles_.PublishRequested().Set(true);
  EXPECT_THROW(cycles_.Publication().Tick(), std::exception);
  EXPECT_TRUE(cycles_.PublishRequested().Requested());
  EXPECT_TRUE(camera.Loaded().empty());

  Connect(sim);
  kivra_test::BiostarFault fault;
  fault.status = 500;
  fault.path_contains = "users";
  // Nothing takes this fault away before the tick that succeeds, so it is used up by the failing
  // one.
  sim.InjectFault(fault);
  EXPECT_THROW(cycles_.Publication().Tick(), std::exception);
  EXPECT_TRUE(cycles_.PublishRequested().Requested());

  cycles_.Publication().Tick();
  EXPECT_FALSE(cycles_.PublishRequested().Requested());
  ASSERT_EQ(camera.Loaded().size(), 1u);
}

// The four cameras all sit on the local machine under different spellings of its loopback address,
// which lets their log lines be told apart. A camera that fails at one step must not keep the next
// from being served.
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
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "", "", "", "", "", "", "", ""));
  }
  AddCamera(after_gap, "127.0.1");
  Publish();

  ASSERT_EQ(Log("\"127.0.0.1\"").size(), 1u);
  EXPECT_EQ(Log("\"127.0.0.1\"")[0].rfind("Camera \"127.0.0.1\" ERROR: 530", 0), 0u)
      << Log("\"127.0.0.1\"")[0];
  // Upload and load are separate steps: this camera takes the file by FTP and fails only at the
  // HTTP request, so both lines appear.
  EXPECT_THAT(Log("localhost"), ElementsAre("Camera \"localhost\": WhiteList.txt sent to FTP",
                                            "Camera \"localhost\" ERROR: HTTPProtocolError:401"));
  EXPECT_THAT(Log("\"127.1\""), ElementsAre("Camera \"127.1\": WhiteList.txt sent to FTP",
                                            "Camera \"127.1\": WhiteList.txt loaded"));
  EXPECT_EQ(good.Loaded().size(), 1u);
  EXPECT_TRUE(after_gap.Uploads().empty()) << "the walk ends at a camera without address";
  EXPECT_TRUE(Log("\"127.0.1\"").empty());
}

// Only an empty last piece is dropped: "1234ABC," gives one plate, but ",1234ABC" and "A,,B" keep
// their empty piece. Blanks and tabs around a piece go, so "A, \t ,B" also has an empty middle
// one.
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
  for (const auto& c : cases) EXPECT_EQ(service::SplitPlates(c.value), c.plates) << c.value;
}

// A line counts as a duplicate by plate and card number together, so user 7 gives 9999ZZZ once and
// user 8 still gets a line of its own.
TEST_F(PublicationTest, SamePlateTwiceForOneUserIsOneLine) {
  kivra_test::BiostarSim sim(R"({"users":[)" + User("7", R"({"Plate":"9999ZZZ,9999ZZZ"})") + "," +
                             User("8", R"({"Plate":"9999ZZZ"})") + "]}");
  kivra_test::CameraSim camera;
  Connect(sim);
  AddCamera(camera);
  Publish();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  auto lines = camera.Loaded()[0].lines;
  // The sort leaves the fixed first line in place and makes the check independent of which user's
  // line comes first.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0000AAA,1", "9999ZZZ,7", "9999ZZZ,8"}));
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
  // The good plate of user 8 survives the two bad ones beside it. The list is not sorted by plate:
  // 9999ZZZ of user 7 comes before 8889HHH.
  EXPECT_EQ(camera.Loaded()[0].lines,
            (std::vector<std::string>{"0000AAA,1", "9999ZZZ,7", "8889HHH,8"}));
  // Both rejected plates share one log line, with their control characters written as escapes, so
  // a plate cannot break the line in two.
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
  cycles_.Sync().Run();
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
    // E2 80 are the first two UTF-8 bytes of U+202E (E2 80 AE) and of U+200F (E2 80 8F), so either
    // one logged raw would be found here.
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
    ASSERT_EQ(sqlite3_open((cycles_.Site().Folder() + "DDBB.db").c_str(), &db), SQLITE_OK);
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
  // Loads, uploads and dated copies stay at the one from the first run, so the check of the list
  // comes before anything leaves the service.
  EXPECT_EQ(camera.Loaded().size(), 1u);
  EXPECT_EQ(camera.Uploads().size(), 1u);
  EXPECT_EQ(DatedCopies().size(), 1u);
  {
    common::TdmDDBB db;
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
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

}  // namespace
