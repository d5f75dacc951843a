// The delivery to the cameras, the removal guard, the dated copies and the status file.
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

// The expected wait is 10 s doubled for each failure after the first and cut at 300 s: the fifth
// gives 160, the sixth would give 320 and becomes 300. The case of 30 failures checks that a long
// run of them stays at the cap, where plain doubling would reach 10 x 2^29 seconds, more than a
// 32-bit integer holds.
TEST(RetryDelayTest, DoublesFromTenSecondsUpToFiveMinutes) {
  struct Case {
    int failures;
    long long seconds;
  } cases[] = {{0, 0}, {1, 10}, {2, 20}, {3, 40}, {4, 80}, {5, 160}, {6, 300}, {30, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(service::RetryDelay(c.failures)).count(),
        c.seconds)
        << c.failures;
  }
}

TEST_F(DeliveryTest, RefusedUploadIsRetriedAfterItsWaitAndTheOtherCameraIsLeftAlone) {
  kivra_test::BiostarSim sim(Users(3));
  kivra_test::CameraSim refusing, good;
  Connect(sim);
  // Both simulators run on this machine. The two spellings of its address let the log lines tell
  // the cameras apart.
  AddCamera(refusing, "127.0.0.1");
  AddCamera(good, "localhost");
  // timed_ must work on the folder of cycles_, because the cameras under test are in that folder's
  // DDBB.db. Its waits follow clock_, so the test moves time by hand and does not sleep.
  timed_.Site().SetFolder(cycles_.Site().Folder());
  // Each attempt is refused twice: under the temporary name, then under the file's own.
  refusing.SetRefuseNextUploads(4);
  // The four refusals cover two attempts, which sets the timeline: failure at 0 s, nothing at 9 s,
  // failure at 11 s, nothing at 30 s, success at 32 s. The request is set once; the later attempts
  // come from the ticks alone.
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  EXPECT_EQ(refusing.Calls().refused_uploads, 2);
  EXPECT_EQ(good.Loaded().size(), 1u);
  ASSERT_EQ(Log("Camera \"127.0.0.1\" ERROR: ").size(), 1u) << ::testing::PrintToString(log_);
  EXPECT_NE(Log("Camera \"127.0.0.1\" ERROR: ")[0].find("550"), std::string::npos);

  // Within its 10 s wait the camera is not tried; then it is, and refused again.
  clock_->Advance(std::chrono::seconds(9));
  timed_.Publication().Tick();
  EXPECT_EQ(refusing.Calls().refused_uploads, 2);
  clock_->Advance(std::chrono::seconds(2));
  timed_.Publication().Tick();
  EXPECT_EQ(refusing.Calls().refused_uploads, 4);
  // The second failure waits 20 s.
  clock_->Advance(std::chrono::seconds(19));
  timed_.Publication().Tick();
  EXPECT_TRUE(refusing.Loaded().empty());
  clock_->Advance(std::chrono::seconds(2));
  // Emptied so that the exact match below sees just the successful attempt. A line about the other
  // camera, or a second report of the old failure, would break it.
  log_.clear();
  timed_.Publication().Tick();
  ASSERT_EQ(refusing.Loaded().size(), 1u);
  EXPECT_EQ(refusing.Loaded()[0].lines, good.Loaded()[0].lines);
  EXPECT_THAT(log_, ElementsAre("Camera \"127.0.0.1\": WhiteList.txt sent to FTP",
                                "Camera \"127.0.0.1\": WhiteList.txt loaded"));
  EXPECT_EQ(good.Uploads().size(), 1u) << "a camera holding the list gets no second upload";
  EXPECT_EQ(good.Calls().load_whitelist, 1);

  // Held everywhere: later ticks contact nobody.
  clock_->Advance(std::chrono::minutes(10));
  timed_.Publication().Tick();
  EXPECT_EQ(refusing.Uploads().size(), 1u);
  EXPECT_EQ(good.Uploads().size(), 1u);
}

TEST_F(DeliveryTest, CameraRetryWaitsOnTheMonotonicClock) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim refusing;
  Connect(sim);
  AddCamera(refusing, "127.0.0.1");
  timed_.Site().SetFolder(cycles_.Site().Folder());
  // An attempt fails when both the temporary name and the direct store are refused.
  refusing.SetRefuseNextUploads(2);
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  ASSERT_EQ(refusing.Calls().refused_uploads, 2);
  // The wall clock set back two hours, then 11 s pass: the 10 s wait is over.
  clock_->Set(clock_->Now() - std::chrono::hours(2));
  clock_->Advance(std::chrono::seconds(11));
  // Measured on the wall clock, the present would now lie 1 h 59 min 49 s before the failure and
  // the camera would go on waiting. The upload here shows that the 11 s count from a clock that
  // Set does not move.
  timed_.Publication().Tick();
  EXPECT_EQ(refusing.Loaded().size(), 1u);
  // Set forward, it hurries nobody: a second failure still waits its 20 s.
  refusing.SetRefuseNextUploads(2);
  {
    // The camera already holds the list, so another attempt needs a reason: a changed file name
    // makes it due again. That attempt uses up the two refusals just set and brings the count to
    // 4.
    common::TdmDDBB db;
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
    ASSERT_TRUE(db.UpgradeCameraField(1, "ftp_filename", "Other.txt"));
  }
  timed_.Publication().Tick();
  ASSERT_EQ(refusing.Calls().refused_uploads, 4);
  clock_->Set(clock_->Now() + std::chrono::hours(3));
  // On the wall clock three hours have gone by, which would end the wait. The count must stay at 4
  // because no time has passed on the monotonic clock.
  timed_.Publication().Tick();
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
  // The first publication has already made its Biostar2 requests. They are dropped here so that
  // the empty list checked below speaks for this tick alone, which has to serve the new camera
  // from the list already published.
  sim.ClearRequests();
  Tick();
  ASSERT_EQ(added.Loaded().size(), 1u);
  EXPECT_EQ(added.Loaded()[0].lines, first.Loaded()[0].lines);
  EXPECT_EQ(first.Uploads().size(), 1u);
  EXPECT_TRUE(sim.Requests().empty()) << "no Biostar2 request without a publication request";

  // A changed field (here the file name) counts as a camera to serve again.
  {
    common::TdmDDBB db;
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
    ASSERT_TRUE(db.UpgradeCameraField(1, "ftp_filename", "Other.txt"));
  }
  Tick();
  // The upload names, in order, show that the first camera got the list again under its new file
  // name. The other camera's count stays at one, so an edit to one row does not cause a delivery
  // to all.
  EXPECT_THAT(first.Uploads(), ElementsAre("WhiteList.txt", "Other.txt"));
  EXPECT_EQ(added.Uploads().size(), 1u);
}

TEST_F(DeliveryTest, CamerasAtAnIpv6AddressWithOrWithoutBracketsReceiveTheList) {
  kivra_test::BiostarSim sim(Users(2));
  kivra_test::CameraSim::Options on_ipv6;
  on_ipv6.host = "::1";
  kivra_test::CameraSim plain(on_ipv6), bracketed(on_ipv6);
  Connect(sim);
  // An IPv6 address contains colons, so it needs brackets before a port can follow it in a URL.
  // This row checks that they are added, and the bracketed row below that they are not added
  // twice.
  AddCamera(plain, "::1");
  // An older table may hold the URL form; it is served as it stands.
  AddCamera(bracketed, "[::1]");
  timed_.Site().SetFolder(cycles_.Site().Folder());
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  for (const auto* camera : {&plain, &bracketed}) {
    ASSERT_EQ(camera->Loaded().size(), 1u) << ::testing::PrintToString(log_);
    EXPECT_TRUE(camera->Loaded()[0].well_formed) << camera->Loaded()[0].reason;
    EXPECT_EQ(camera->Uploads(), std::vector<std::string>{"WhiteList.txt"});
  }
  // The log keeps the address as it stands in the table, with or without brackets, so a line can
  // be matched to its camera row.
  EXPECT_THAT(Log("Camera \"::1\": WhiteList.txt loaded"), ::testing::SizeIs(1));
  EXPECT_THAT(Log("Camera \"[::1]\": WhiteList.txt loaded"), ::testing::SizeIs(1));
}

// The camera's FTP server is ProFTPD on a small file system; its HTTP side the simulator.
TEST_F(DeliveryTest, AFullDiskKeepsTheWholePreviousListAndTheLogNamesTheRefusal) {
  if (std::string why = kivra_test::ProFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Declared outside the try block because the server must outlive it. Its constructor can throw
  // when the small file system cannot be set up, and the test is then skipped with that reason
  // instead of failing.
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
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
    int id = 0;
    // The row is written directly because it joins two servers: the HTTP port and login of the
    // simulator with the FTP port and login of ProFTPD.
    ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", http.http_port_text(), http.http_user(),
                             http.http_password(), ftp->port_text(), ftp->user(), ftp->password(),
                             "WhiteList.txt"));
  }
  timed_.Site().SetFolder(cycles_.Site().Folder());
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  // Read from the server's own folder, this is the reference for the full disk below. Finding the
  // last user's line in it first proves that the reference is a whole list and not an empty or cut
  // file.
  const std::string previous = kivra_test::ReadFile(ftp->home() / "WhiteList.txt");
  ASSERT_NE(previous.find("P50,50\r\n"), std::string::npos);

  // Nearly all the rest of the disk taken; a list of 3,000 plates does not fit.
  ftp->Put("filler", std::string(40 * 1024, 'f'));
  // The 2,950 new lines alone take 45,204 bytes; "PLATE3000,3000" with its line end is 16 of them.
  // Users are just added, so the removal guard has no reason to hold this list.
  for (int i = 51; i <= 3000; ++i)
    sim.PutUser(User(std::to_string(i), R"({"Plate":"PLATE)" + std::to_string(i) + R"("})"));
  log_.clear();
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  // The whole content is compared, not just the file's presence: a transfer that broke off while
  // writing over WhiteList.txt would leave a shorter file under the same name.
  EXPECT_EQ(kivra_test::ReadFile(ftp->home() / "WhiteList.txt"), previous);
  ASSERT_EQ(Log("Camera \"127.0.0.1\" ERROR: ").size(), 1u) << ::testing::PrintToString(log_);
  EXPECT_EQ(Log("Camera \"127.0.0.1\" ERROR: ")[0],
            "Camera \"127.0.0.1\" ERROR: 451 Transfer aborted. Input/output error");
  // The status repeats the server's reply word for word, without the camera prefix that the log
  // line carries.
  EXPECT_EQ(StatusJson().FindValue("cameras[0].last_error")->Text(),
            "451 Transfer aborted. Input/output error");

  // Room again: the retry stores the new list whole.
  std::filesystem::remove(ftp->home() / "filler");
  // Two failures in a row (the simulator's HTTP side has no file to load): 20 s.
  clock_->Advance(std::chrono::seconds(21));
  log_.clear();
  timed_.Publication().Tick();
  EXPECT_THAT(Log("Camera \"127.0.0.1\": WhiteList.txt sent to FTP"), ::testing::SizeIs(1))
      << ::testing::PrintToString(log_);
  const std::string now_held = kivra_test::ReadFile(ftp->home() / "WhiteList.txt");
  // With position 0, rfind can match at the start of the file and nowhere else, so the byte order
  // mark must come first. The literal is in two pieces because a hex escape takes every hex digit
  // that follows: joined, the zeros and the A's of "0000AAA" would become part of \xBF.
  EXPECT_EQ(now_held.rfind("\xEF\xBB\xBF"
                           "0000AAA,1\r\n",
                           0),
            0u);
  EXPECT_NE(now_held.find("PLATE3000,3000\r\n"), std::string::npos);
}

// What a camera's FTP server refused is said once and remembered for the next lists.
TEST_F(DeliveryTest, ACamerasRefusedWayIsLoggedOnceAndRemembered) {
  if (std::string why = kivra_test::ProFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // config holds the ProFTPD directives that deny one group of FTP commands, and line is the start
  // of the message expected for it. The text stops within or just after the reply code, so the
  // server's own wording does not matter.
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
  // It runs on through the cases so that user ids do not repeat, although the plates R0 and R1 do.
  // The first case adds users 101 and 102 and leaves 3 here; the second then adds 103 and 104.
  int next_user = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    kivra_test::ProFtpd ftp({c.config});
    kivra_test::BiostarSim sim(Users(2, next_user));
    kivra_test::CameraSim http;
    Connect(sim);
    {
      common::TdmDDBB db;
      db.connectar(cycles_.Site().Folder() + "DDBB.db");
      for (int id = 1; id <= 5; ++id) db.DeleteCamera(id);  // the case before's camera
      int id = 0;
      ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", http.http_port_text(), http.http_user(),
                               http.http_password(), ftp.port_text(), ftp.user(), ftp.password(),
                               "WhiteList.txt"));
    }
    timed_.Site().SetFolder(cycles_.Site().Folder());
    log_.clear();
    // The first round meets the refusal and must find another way; the second must use that way
    // without a new message. The log is emptied before the loop and not between rounds, so the
    // count of one below covers both.
    for (int round = 0; round < 2; ++round) {
      sim.PutUser(User(std::to_string(100 + next_user),
                       R"({"Plate":"R)" + std::to_string(round) + R"("})"));
      ++next_user;
      timed_.PublishRequested().Set(true);
      timed_.Publication().Tick();
      // A log line alone would not prove delivery. The plate added in this round must be in the
      // file on the server, whichever command was refused.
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
  timed_.Site().SetFolder(cycles_.Site().Folder());
  std::filesystem::create_directories(folder_.path() / "logs");
  const auto logs = folder_.path() / "logs";
  // 10:00 on 14 June 2025 is now: 90 days back is 16 March 10:00.
  for (const char* name :
       {"WhiteList20250316095959.txt", "WhiteList20250101000000_2.txt",
        "WhiteList20250316100001.txt", "WhiteList-notes.txt", "log_20250101.log"}) {
    // The names lie around the limit: 09:59:59 is one second too old and 10:00:01 one second
    // inside it. The "_2" name checks that a numbered copy ages like the others; the last two are
    // old or undated files that do not have the form of a dated copy and must stay.
    kivra_test::WriteFile(logs / name, "x\r\n");
  }
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  // The second list has to differ from the first, or there would be nothing new to publish and no
  // second copy. As the clock has not moved, its name is already taken and it gets "_2".
  sim.PutUser(User("3", R"({"Plate":"P3"})"));
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();  // the same second on the clock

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
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, service::kCopiesKeepDaysKey, 0);
  // After 400 days both copies checked below are far beyond the default 90. If 0 were read as
  // "keep for zero days", the publication that follows would delete them.
  clock_->Advance(std::chrono::hours(24) * 400);
  sim.PutUser(User("4", R"({"Plate":"P4"})"));
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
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
  // 40 plates and the fixed first line "0000AAA,1", which is in the file even when no user has a
  // plate.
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
  EXPECT_TRUE(cycles_.PublishRequested().Requested()) << "the request stays";
  EXPECT_NE(Events().find("Warning"), std::string::npos) << Events();
  EXPECT_NE(Events().find("would remove 40 of the 40"), std::string::npos) << Events();
  // The status file is written here on purpose, so that the check below reads the state after the
  // list was held.
  cycles_.WriteStatus();
  EXPECT_TRUE(StatusJson().FindValue("publication.held")->kind() ==
              api_client::JsonValue::Kind::True);

  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  Tick();
  ASSERT_EQ(camera.Loaded().size(), 2u);
  EXPECT_EQ(camera.Loaded()[1].lines, std::vector<std::string>{"0000AAA,1"});
  // A release serves once. If the value stayed at 1, the next mass removal would pass without
  // anybody having agreed to it.
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "whitelist-guard-accept"), 0);
  EXPECT_FALSE(cycles_.PublishRequested().Requested());

  // A release set while nothing is held is put back, with a line.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  // This change adds a plate and removes none, so the guard does not step in. The release left
  // over from above must still be cleared, or it would wait for a later list.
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
  timed_.Site().SetFolder(cycles_.Site().Folder());
  timed_.PublishRequested().Set(true);
  timed_.Publication().Tick();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  for (int i = 1; i <= 40; ++i) sim.DeleteUser(std::to_string(i));
  // Logins stand for collections from Biostar2: a tick that collects the list again logs in once.
  // The requests are copied into r first, so that begin and end belong to the same container.
  auto logins = [&] {
    auto r = sim.Requests();
    return std::count_if(r.begin(), r.end(), [](const kivra_test::BiostarRequest& q) {
      return q.path.find("login") != std::string::npos;
    });
  };
  auto tick_after = [&](std::chrono::seconds s) {
    clock_->Advance(s);
    timed_.Publication().Tick();
  };
  sim.ClearRequests();
  timed_.PublishRequested().Set(true);
  tick_after(std::chrono::seconds(0));
  ASSERT_EQ(logins(), 1);
  // 1 minute, then 2: the ticks between make no request.
  for (int i = 0; i < 5; ++i) tick_after(std::chrono::seconds(10));
  EXPECT_EQ(logins(), 1);
  // This tick is at 60 s and makes the second collection, after which the wait is 120 s: nothing
  // at 179 s, the third collection at 180 s.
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
  // Deleting the value is a change of limit too, back to the default of 50%, and so again brings a
  // collection at once.
  common::TAPIRegistry::DelValue(common::ConfigKeyName, "whitelist-guard-max-removed-percent");
  tick_after(std::chrono::seconds(10));
  EXPECT_EQ(logins(), 5);

  auto held = Log("WhiteList NOT published");
  // Five collections have found the same list by now, and it was reported once. The digest is what
  // tells one held list from another, and the status and the setup output show it as well.
  ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(log_);
  const std::string digest = StatusJson().FindValue("publication.held_digest")->Text();
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_NE(held[0].find("(list " + digest + ")"), std::string::npos) << held[0];
  // A service that has synchronised: the held list is then its one warning.
  service::TSyncReport synchronised;
  synchronised.ran = true;
  timed_.Status().SetSync(synchronised);
  timed_.WriteStatus();
  auto status = SetupStatus();
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_NE(status.output.find("a new whitelist is held"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find(digest), std::string::npos) << status.output;

  // The list changes before the release is seen: the release is not for it.
  sim.PutUser(User("1", R"({"Plate":"P1"})"));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-accept", 1);
  // With P1 back, the list would remove 39 of 40 plates, 97.5%, so it is still over the limit. It
  // is not the list that was reported when the release was set, so the release is dropped and this
  // list is held in its turn.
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
    // A new folder for each case means a new published table. Otherwise the plates left by the
    // case before would count in the share removed.
    kivra_test::TempDir folder;
    std::filesystem::create_directories(folder.path() / "logs");
    cycles_.Site().SetFolder(folder.str() + "/");
    if (c.percent < 0) {
      // The value is deleted, not just left alone, because an earlier case may have set it. These
      // cases rely on the default: 10 of 20 is exactly 50% and passes, 11 of 20 is 55% and is
      // held.
      common::TAPIRegistry::DelValue(common::ConfigKeyName, "whitelist-guard-max-removed-percent");
    } else {
      common::TAPIRegistry::SetInteger(common::ConfigKeyName, "whitelist-guard-max-removed-percent",
                                       c.percent);
    }
    kivra_test::BiostarSim sim(Users(c.published));
    Connect(sim);
    Publish();
    // Users above kept go: with 20 published and 9 kept, users 10 to 20 are deleted, which makes
    // 11.
    for (int i = c.kept + 1; i <= c.published; ++i) sim.DeleteUser(std::to_string(i));
    // The first publication wrote its own "--> NEW WhiteList" line, which would spoil the counts
    // below.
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
  // Expected lines already seen in the publication. A new one is counted twice, once from the
  // synchronisation run and once from the first tick; a known one comes from the run alone. The
  // two wrong addresses share a line, so the second of them expects 1.
  std::set<std::string> named;
  for (const auto& c : cases) {
    // Restores all the connection values, so that each case spoils just the one it sets next.
    Connect(sim);
    common::TAPIRegistry::SetString(common::ConfigKeyName, c.key, c.value);
    log_.clear();
    sim.ClearRequests();
    // The same fault shows in two ways: the run catches it and logs it, while the publication
    // ticks below throw.
    cycles_.Sync().Run();
    ASSERT_GE(log_.size(), 2u) << c.line;
    EXPECT_EQ(log_[0], c.line);
    EXPECT_EQ(log_[1], std::string("--> ERROR: TimerRefreshWhitelist: ") + c.error);
    cycles_.PublishRequested().Set(true);
    EXPECT_THROW(Tick(), std::exception) << c.line;
    EXPECT_THROW(Tick(), std::exception) << c.line;
    // The publication names a fault once, not at every tick.
    EXPECT_EQ(Log(c.line).size(), named.insert(c.line).second ? 2u : 1u) << c.line;
    EXPECT_TRUE(sim.Requests().empty()) << c.line;
    cycles_.PublishRequested().Set(false);
  }
}

// The exit codes follow the usual scale of monitoring plugins: 0 OK, 1 warning, 2 critical, 3
// unknown. The test goes through 3, 0, 1, 0 and 2, changing one condition at a time.
TEST_F(DeliveryTest, StatusFileAndTheExitCodesOfKivraSetupStatus) {
  // No status yet is UNKNOWN to a monitor, not a fault of the site.
  EXPECT_EQ(SetupStatus().exit_code, 3) << SetupStatus().output;

  kivra_test::BiostarSim sim(Users(3));
  kivra_test::CameraSim good, refusing;
  Connect(sim);
  AddCamera(good, "127.0.0.1");
  cycles_.Sync().Run();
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
  // The plates of the three users; the fixed line "0000AAA,1" is not counted here, although it is
  // in the delivered file.
  EXPECT_EQ(doc.FindValue("publication.plates")->Text(), "3");
  EXPECT_EQ(doc.FindValue("publication.digest")->Text().size(), 64u);
  EXPECT_EQ(doc.FindValue("publication.dated_copy")->Text().rfind("logs/WhiteList", 0), 0u);
  EXPECT_EQ(doc.FindValue("cameras[0].address")->Text(), "127.0.0.1");
  auto text = kivra_test::ReadFile(folder_.path() / "status.json");
  EXPECT_EQ(text.find("rest-Pa55"), std::string::npos) << "no password in the status";
  EXPECT_EQ(text.find("ftp-Pa55"), std::string::npos);
  // The mask keeps the bits for other users, and all of them must be off. The group's bits are not
  // checked.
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
  // Indexes in the status file start at 0, while the text output uses the camera's id, so
  // cameras[1] is Camera 2.
  EXPECT_EQ(StatusJson().FindValue("cameras[1].failures_in_a_row")->Text(), "1");

  // A failed synchronisation run is critical, even with every camera served.
  {
    common::TdmDDBB db;
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
    // Removing the refusing camera brings the code back to 0. The 2 expected further down can then
    // come from nothing but the failed run.
    ASSERT_TRUE(db.DeleteCamera(2));
  }
  Tick();
  EXPECT_EQ(SetupStatus().exit_code, 0) << SetupStatus().output;
  Connect(sim, "wrong");
  cycles_.Sync().Run();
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
  // The failed copy is logged once and does not stop the publication: the camera still gets its
  // three lines, and the closing "--> NEW WhiteList" line is still the last.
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
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
    ASSERT_TRUE(db.AddNewRecord("P3", "3"));
  }
  sqlite3* raw = nullptr;
  // Plain SQL fills the published table without running a publication. This gives the state
  // wanted: P3 counts as published, but no camera has been sent it.
  ASSERT_EQ(sqlite3_open((cycles_.Site().Folder() + "DDBB.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "insert into whitelist select * from whitelist_new;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  log_.clear();
  // The plates collected now equal the published table, so there is no change to announce. The
  // delivery must therefore depend on what the camera holds, not on whether this publication
  // changed something.
  Publish();
  EXPECT_TRUE(Log("--> NEW WhiteList").empty()) << "nothing new to publish";
  ASSERT_EQ(camera.Loaded().size(), 2u);
  auto lines = camera.Loaded()[1].lines;
  // Sorting starts at the second line because the order of the plates is not what is tested. The
  // fixed line is left out of the sort so that its place at the top is still checked.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"0000AAA,1", "P1,1", "P2,2", "P3,3"}));
}

}  // namespace
