// The real Kivra_Orvane process, installed and started through the service
// manager in a temporary machine-state folder, against the two simulators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "api_client/Json.h"
#include "biostar_sim.h"
#include "camera_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "loopback_listener.h"
#include "service_fixture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kivra_e2e::kFastTimers;
using kivra_e2e::kService;
using kivra_e2e::ServiceE2ETest;
using kivra_test::BinPath;
using kivra_test::ReadFile;

using kivra_test::WaitUntil;

std::string Seed(const std::string& users) {
  return R"({"cards":[{"id":"12","card_id":"777"}],"users":[)" + users + "]}";
}
const std::string kAnna =
    R"({"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"1234ABC"},"cards":[{"id":"12"}]})";

TEST_F(ServiceE2ETest, RoadOfOnePlateFromInstallToStop) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  kivra_test::CameraSim camera, refuses_ftp, answers_401;
  refuses_ftp.SetRefuseFtpLogin(true);
  answers_401.SetHttpStatus(401);
  Configure(sim);
  AddCamera(refuses_ftp, "127.0.0.1");
  AddCamera(answers_401, "localhost");
  AddCamera(camera, "127.1");

  Install();
  auto qc = Sc({"qc", kService});
  EXPECT_NE(qc.output.find("Tamrix-Kivra - Orvane Service - Biostar2"), std::string::npos)
      << qc.output;
  EXPECT_TRUE(IsStopped()) << State();
  EXPECT_NE(State().find("DISPLAY_NAME: Tamrix-Kivra - Orvane Service - Biostar2\n"),
            std::string::npos)
      << State();
  EXPECT_EQ(common::TAPIRegistry::GetString(kService, "Description"), "Kivra_Orvane - PRE-INSTAL");

  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  EXPECT_NE(State().find("4  RUNNING"), std::string::npos);
  EXPECT_EQ(common::TAPIRegistry::GetString(kService, "Description"),
            "Orvane Service - Biostar2 - V.2.1.0");

  EXPECT_EQ(sim.CardNumbersOf("A1b"), (std::vector<std::string>{"777", "65198"}));
  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].bytes,
            "\xEF\xBB\xBF"
            "0000AAA,1\r\n1234ABC,65198\r\n");
  ASSERT_EQ(DatedCopies().size(), 1u);
  EXPECT_EQ(ReadFile(DatedCopies()[0]), "0000AAA,1\r\n1234ABC,65198\r\n");

  Stop();
  auto m = Messages();
  std::vector<std::string> wanted = {
      "Kivra_Orvane: Start - V.2.1.0",
      "************** Refresh Camera's Whitelist ****************",
      "START refresh-whitelist: (1)",
      "User: A1b / Anna / 1234ABC / Card NOT exists",
      "User A1b -> New Plate-Card: 65198",
      "Modified Users -> OK=1 / ERRORS=0",
      "END refresh-whitelist: (1)",
      "************ END. \"Refresh Camera's Whitelist\" *************",
      "Camera \"localhost\": WhiteList.txt sent to FTP",
      "Camera \"localhost\" ERROR: HTTPProtocolError:401",
      "Camera \"127.1\": WhiteList.txt sent to FTP",
      "Camera \"127.1\": WhiteList.txt loaded",
      "--> NEW WhiteList",
      "Service Stopped",
  };
  std::size_t at = 0;
  for (const auto& w : wanted) {
    auto it = std::find(m.begin() + static_cast<std::ptrdiff_t>(at), m.end(), w);
    ASSERT_NE(it, m.end()) << "missing or out of order: " << w << "\n" << Log();
    at = static_cast<std::size_t>(it - m.begin());
  }
  EXPECT_NE(Log().find("Camera \"127.0.0.1\" ERROR: 530"), std::string::npos) << Log();
  EXPECT_TRUE(refuses_ftp.Loaded().empty());
}

TEST_F(ServiceE2ETest, LaterRunsFindTheCardAndFollowPlateChanges) {
  kivra_test::BiostarSim sim(
      Seed(kAnna + "," + R"({"user_id":"7","custom_fields":{"Plate":"9999ZZZ"}})"));
  kivra_test::CameraSim camera;
  Configure(sim);
  // The scheduled run's own requests, without the event stream's beside them.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 0);
  // One user at a time, so that the users' requests come in list order, after
  // the listing in one request.
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "kivra-api-parallel", 1);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "users-page-size", 0);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  Stop();

  // A restart runs the synchronisation again: the cards are there now.
  auto log_before = Log();
  sim.ClearRequests();
  Start();
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (1)", 2)) << Log();
  std::vector<std::string> paths;
  for (const auto& r : sim.Requests()) paths.push_back(r.method + " " + r.path);
  ASSERT_GE(paths.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(paths.begin(), paths.begin() + 5),
              ::testing::ElementsAre("POST /api/login", "GET /api/users?", "GET /api/users/A1b",
                                     "GET /api/users/7", "POST /api/logout"));
  // Unchanged plates publish nothing new.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(camera.Loaded().size(), 1u);
  Stop();
  EXPECT_EQ(Log().rfind(log_before, 0), 0u) << "the log is appended to, never rewritten";

  sim.PutUser(R"({"user_id":"7","custom_fields":{"Plate":""}})");
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList", 2)) << Log();
  Stop();
  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].lines, (std::vector<std::string>{"0000AAA,1", "1234ABC,65198"}));
}

TEST_F(ServiceE2ETest, RefusedLoginPublishesNothingAndFailedPublicationIsRetried) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  kivra_test::CameraSim camera;
  Configure(sim, "wrong password");
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (1)")) << Log();
  EXPECT_NE(Log().find("--> ERROR: TimerRefreshWhitelist: Invalid Login"), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(camera.Loaded().empty());
  EXPECT_EQ(Log().find("wrong password"), std::string::npos) << "no secret in the log";
  Stop();

  // The publication's listing fails twice; the run repeats until it completes.
  Configure(sim);
  kivra_test::BiostarFault fault;
  fault.count = 2;
  fault.status = 500;
  fault.path_contains = "group_id";
  sim.InjectFault(fault);
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  Stop();
  EXPECT_EQ(camera.Loaded().size(), 1u);
  std::string events = ReadFile(system_dir_.path() / "eventlog" / "Application.log");
  EXPECT_NE(events.find("HTTPProtocolError:500"), std::string::npos) << events;
}

TEST_F(ServiceE2ETest, StopDuringACycleEndsTheService) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  Configure(sim);
  kivra_test::BiostarFault slow;
  slow.delay_ms = 3000;
  slow.path_contains = "users/A1b";
  sim.InjectFault(slow);
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("START refresh-whitelist: (1)")) << Log();
  auto stop = Sc({"stop", kService});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  ASSERT_TRUE(WaitUntil([&] { return IsStopped(); }, 30s)) << State();
  EXPECT_NE(Log().find("Service Stopped"), std::string::npos) << Log();
  auto pid_line = kivra_test::Run({"/usr/bin/pgrep", "-f", exe_.string()});
  EXPECT_NE(pid_line.exit_code, 0) << "process still there: " << pid_line.output;
}

TEST_F(ServiceE2ETest, ProxyInTheCallersShellNeverReachesTheService) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  kivra_test::CameraSim camera;
  kivra_test::LoopbackListener proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  std::vector<std::string> env = kFastTimers;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "ftp_proxy"}) {
    env.push_back(std::string(name) + "=" + address);
  }
  auto started = kivra_test::Run({BinPath("sc"), "start", kService}, env);
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  // The login (password in it), the upload and the load all went straight to their peers.
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(sim.Requests().at(0).path, "/api/login");
  EXPECT_EQ(camera.Loaded().size(), 1u);
  Stop();
}

TEST_F(ServiceE2ETest, OutsideTextCannotForgeLogLinesOrBreakTheWhitelist) {
  kivra_test::BiostarSim sim(
      Seed(R"({"user_id":"7","name":"Seven","custom_fields":{"Plate":"9999ZZZ"}},)"
           R"({"user_id":"8","name":"Eve\r\n20/12/2026 10:00:00 - Service Stopped",)"
           R"("custom_fields":{"Plate":"8888\r\nHHH, 8889HHH"}})"));
  kivra_test::CameraSim camera;
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  // The caller's umask gives everything to everybody; the service's folders stay closed.
  mode_t previous = umask(0);
  Start();
  umask(previous);
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  Stop();

  std::string log = Log();
  std::size_t breaks = 0;
  for (auto pos = log.find("\r\n"); pos != std::string::npos; pos = log.find("\r\n", pos + 2))
    ++breaks;
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), breaks);
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\r')), breaks);
  int forged = 0, eve = 0, left_out = 0;
  for (const auto& message : Messages()) {
    if (message.rfind("20/12/2026 10:00:00 - ", 0) == 0) ++forged;
    if (message.find("Eve\\r\\n20/12/2026 10:00:00 - Service Stopped") != std::string::npos) ++eve;
    if (message.find("plate left out") != std::string::npos) {
      ++left_out;
      EXPECT_EQ(message, "ERROR User 8 -> plate left out of the WhiteList: \"8888\\r\\nHHH\"");
    }
  }
  EXPECT_EQ(forged, 0) << log;
  EXPECT_EQ(eve, 1) << log;
  // Said by each cycle that meets it: the run's "Card NOT exists" line and the publication.
  EXPECT_EQ(left_out, 2) << log;

  auto loads = camera.Loaded();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].well_formed) << loads[0].reason;
  EXPECT_EQ(loads[0].lines, (std::vector<std::string>{"0000AAA,1", "9999ZZZ,7", "8889HHH,8"}));

  struct stat st {};
  ASSERT_EQ(stat((site_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(ServiceE2ETest, StopWhileBiostar2HoldsAnAnswerEndsWithinFiveSeconds) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  kivra_test::CameraSim camera;
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  Stop();

  // The next start publishes a changed plate, but the group listing takes 30 s.
  sim.PutUser(
      R"({"user_id":"A1b","name":"Anna","custom_fields":{"Matrícula":"5555XYZ"},"cards":[{"id":"12"}]})");
  kivra_test::BiostarFault slow;
  slow.delay_ms = 30000;
  slow.path_contains = "group_id";
  sim.InjectFault(slow);
  Start();
  ASSERT_TRUE(WaitForLog("END refresh-whitelist: (1)", 2)) << Log();
  std::this_thread::sleep_for(1500ms);  // the publication tick is waiting for the listing now

  auto before = std::chrono::steady_clock::now();
  auto stop = Sc({"stop", kService});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  ASSERT_TRUE(WaitUntil([&] { return IsStopped(); }, 5s)) << State();
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 5s);
  RecordProperty(
      "stop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(WaitForLog("Service Stopped", 2, 1s)) << Log();
  auto pid_line = kivra_test::Run({"/usr/bin/pgrep", "-f", exe_.string()});
  EXPECT_NE(pid_line.exit_code, 0) << "process still there: " << pid_line.output;

  EXPECT_FALSE(WaitForLog("--> NEW WhiteList", 2, 0s)) << "the publication was cut short";
  // The published whitelist is the first one, whole.
  common::TdmDDBB db;
  db.connectar((site_ / "DDBB.db").string());
  std::vector<std::string> published;
  db.GetWhiteList(published);
  EXPECT_EQ(published, std::vector<std::string>{"1234ABC,65198"});
  EXPECT_EQ(camera.Loaded().size(), 1u);
}

TEST_F(ServiceE2ETest, PausedServiceRunsNoCycleAndContinueCatchesUp) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  kivra_test::CameraSim camera, added;
  Configure(sim);
  AddCamera(camera, "127.0.0.1");
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  EXPECT_NE(State().find("(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << State();

  auto pause = Sc({"pause", kService});
  EXPECT_EQ(pause.exit_code, 0) << pause.output;
  EXPECT_NE(pause.output.find("PAUSE_PENDING"), std::string::npos) << pause.output;
  ASSERT_TRUE(WaitUntil([&] { return State().find("7  PAUSED") != std::string::npos; }, 5s))
      << State();

  // A camera added while paused waits for the service to go on.
  auto add = kivra_test::RunWithInput(
      {BinPath("kivra-setup"), "add-camera", (site_ / "DDBB.db").string(), "--ip", "localhost",
       "--rest-port", added.http_port_text(), "--rest-user", added.http_user(), "--ftp-port",
       added.ftp_port_text(), "--ftp-user", added.ftp_user()},
      added.http_password() + "\n" + added.ftp_password() + "\n");
  ASSERT_EQ(add.exit_code, 0) << add.output;
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(added.Uploads().empty()) << "no cycle runs while paused";

  auto resume = Sc({"continue", kService});
  EXPECT_EQ(resume.exit_code, 0) << resume.output;
  EXPECT_NE(resume.output.find("CONTINUE_PENDING"), std::string::npos) << resume.output;
  ASSERT_TRUE(WaitUntil([&] { return State().find("4  RUNNING") != std::string::npos; }, 5s))
      << State();
  ASSERT_TRUE(WaitUntil([&] { return !added.Loaded().empty(); }, 60s)) << Log();
  EXPECT_EQ(added.Loaded()[0].lines, camera.Loaded()[0].lines);
  EXPECT_EQ(camera.Uploads().size(), 1u);
  Stop();
}

TEST_F(ServiceE2ETest, CameraThatRefusedUploadsCatchesUpAndStatusTellsMonitoring) {
  kivra_test::BiostarSim sim(Seed(kAnna));
  kivra_test::CameraSim refusing, good;
  refusing.SetRefuseNextUploads(3);
  Configure(sim);
  AddCamera(refusing, "127.0.0.1");
  AddCamera(good, "localhost");
  auto status = [&] { return kivra_test::Run({BinPath("kivra-setup"), "status", site_.string()}); };
  EXPECT_EQ(status().exit_code, 3) << "no status yet is UNKNOWN to a monitor";
  Install();
  Start();
  ASSERT_TRUE(WaitForLog("--> NEW WhiteList")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return !refusing.Loaded().empty(); }, 60s)) << Log();
  EXPECT_EQ(refusing.Calls().refused_uploads, 3);
  EXPECT_EQ(good.Uploads().size(), 1u) << "the camera that held the list was left alone";
  EXPECT_TRUE(WaitUntil([&] { return status().exit_code == 0; }, 5s)) << status().output;
  Stop();
  EXPECT_EQ(status().exit_code, 0) << status().output;
  EXPECT_NE(Log().find("Camera \"127.0.0.1\": WhiteList.txt loaded"), std::string::npos);
}

}  // namespace
