// The event log hears of a refused login, an unreachable Biostar2, a camera that
// keeps failing and each recovery once per change of state, never per attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "biostar_sim.h"
#include "camera_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "service/BiostarFailure.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"

namespace {

class OperationalEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    cycles_.pathServei = folder_.str() + "/";
  }
  void Connect(const std::string& url, const std::string& password = "admin") {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", url);
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx(password, common::TCrypt::SecurityKey(), 0, 5));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
  }
  // The event log's lines that hold `text`.
  std::vector<std::string> Entries(const std::string& text) {
    std::vector<std::string> found;
    auto file = system_dir_.path() / "eventlog" / "Application.log";
    if (!std::filesystem::exists(file)) return found;
    std::string all = kivra_test::ReadFile(file);
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find('\n', start);
      std::string line = all.substr(start, end - start);
      if (line.find(text) != std::string::npos) found.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return found;
  }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir folder_;
  api_client::TDM_KivraAPI api_;
  common::TDM_Comuns comuns_;
  common::TdmDDBB ddbb_;
  std::vector<std::string> log_;
  std::shared_ptr<TFakeClock> clock_ =
      std::make_shared<TFakeClock>(TClock::FromLocal(2025, 6, 14, 10, 0));
  TKivraCycles cycles_{api_, comuns_, ddbb_, [this](const std::string& s) { log_.push_back(s); },
                       clock_};
};

TEST_F(OperationalEventsTest, RefusedLoginAndUnreachableServerOnceEachWithTheirRecovery) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"7","name":"U","custom_fields":{"Plate":"7777GGG"}}]})");
  Connect(sim.url(), "wrong");
  for (int i = 0; i < 3; ++i) cycles_.TimerRefreshWhiteList();
  // The publication meets the same refusal: still the one entry.
  cycles_.PublishRequested.Set(true);
  EXPECT_THROW(cycles_.Timer_ActualitzarWhiteListTimer(), std::exception);
  auto refused = Entries("refused the login");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(" Error Kivra_Orvane_Service Biostar2 " + sim.url()), std::string::npos)
      << refused[0];
  EXPECT_EQ(refused[0].find("wrong"), std::string::npos) << "no password in the event log";

  Connect(sim.url());
  cycles_.TimerRefreshWhiteList();
  cycles_.TimerRefreshWhiteList();
  auto again = Entries("accepts the login again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(" Information "), std::string::npos) << again[0];

  sim.Kill();
  cycles_.TimerRefreshWhiteList();
  cycles_.TimerRefreshWhiteList();
  auto unreachable = Entries("unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_NE(unreachable[0].find("nothing listens at that address and port"), std::string::npos)
      << unreachable[0];
  sim.Restart();
  cycles_.TimerRefreshWhiteList();
  cycles_.TimerRefreshWhiteList();
  EXPECT_EQ(Entries("is reachable again").size(), 1u);
  EXPECT_EQ(Entries("refused the login").size(), 1u);
}

TEST_F(OperationalEventsTest, ACameraIsReportedDownAtItsThirdFailureInARowAndBackOnce) {
  kivra_test::BiostarSim sim(
      R"({"users":[{"user_id":"7","name":"U","custom_fields":{"Plate":"7777GGG"}}]})");
  kivra_test::CameraSim camera;
  Connect(sim.url());
  {
    common::TdmDDBB db;
    db.connectar(cycles_.pathServei + "DDBB.db");
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", camera.http_port_text(), camera.http_user(),
                             camera.http_password(), camera.ftp_port_text(), camera.ftp_user(),
                             camera.ftp_password(), "WhiteList.txt"));
  }
  // Each attempt is refused twice: under the temporary name, then stored directly.
  camera.SetRefuseNextUploads(10);
  cycles_.PublishRequested.Set(true);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    cycles_.Timer_ActualitzarWhiteListTimer();
    EXPECT_EQ(Entries("times in a row").size(), attempt < 3 ? 0u : 1u) << attempt;
    clock_->Advance(std::chrono::minutes(6));  // past any wait between attempts
  }
  auto down = Entries("times in a row");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_NE(down[0].find(" Warning Kivra_Orvane_Service Camera 1 \"127.0.0.1\" failed 3 times"),
            std::string::npos)
      << down[0];
  cycles_.Timer_ActualitzarWhiteListTimer();
  ASSERT_EQ(camera.Loaded().size(), 1u);
  cycles_.Timer_ActualitzarWhiteListTimer();
  EXPECT_EQ(Entries("holds the whitelist again").size(), 1u);
}

TEST_F(OperationalEventsTest, AHeldListIsOneWarningAndItsReleaseOneEntry) {
  std::string users;
  for (int i = 1; i <= 12; ++i) {
    users += std::string(users.empty() ? "" : ",") + R"({"user_id":")" + std::to_string(i) +
             R"(","name":"U","custom_fields":{"Plate":"P)" + std::to_string(i) + R"("}})";
  }
  kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}");
  Connect(sim.url());
  auto publish = [this] {
    cycles_.PublishRequested.Set(true);
    cycles_.Timer_ActualitzarWhiteListTimer();
  };
  publish();
  for (int i = 1; i <= 12; ++i) sim.DeleteUser(std::to_string(i));
  publish();
  publish();
  EXPECT_EQ(Entries("WhiteList NOT published").size(), 1u);
  EXPECT_TRUE(Entries("no longer held").empty());
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kGuardAcceptKey, 1);
  publish();
  publish();
  auto released = Entries("no longer held");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].find(" Information "), std::string::npos) << released[0];
}

// The state machine alone: a run of outcomes and the entries it leaves.
TEST(OperationalEventsStateTest, OneEntryPerChangeOfStateWithItsLevel) {
  std::vector<std::string> entries;
  TOperationalEvents events([&entries](platform::EventLevel level, const std::string& text) {
    entries.push_back(std::string(platform::EventLevelName(level)) + " " + text);
  });
  const std::string url = "https://bs.example/api/";
  // A password written into the address stays out of the event log.
  const std::string with_password = "https://admin:Secret-1@bs.example/api/";
  const std::string refused = "Invalid Login";
  const std::string down = "Failed to connect to bs.example port 443: Couldn't connect to server";
  events.BiostarOutcome(url, "");                       // the first success says nothing
  events.BiostarOutcome(with_password, refused);        // Error
  events.BiostarOutcome(url, refused);                  // the same state
  events.BiostarOutcome(url, "HTTPProtocolError:500");  // the server is there: no change
  events.BiostarOutcome(url, down);                     // another failure: Error
  events.BiostarOutcome(url, down);
  events.BiostarOutcome(url, "");  // Information
  events.BiostarOutcome(url, "");
  for (int failures : {1, 2, 3, 4, 5}) events.CameraOutcome(2, "192.0.2.2", failures, "530 no");
  events.CameraOutcome(2, "192.0.2.2", 0, "");
  events.CameraOutcome(3, "192.0.2.3", 0, "");  // never down: nothing
  events.HeldList(true);
  events.HeldList(true);
  events.HeldList(false);
  events.HeldList(false);
  EXPECT_THAT(
      entries,
      ::testing::ElementsAre(
          "Error Biostar2 " + url +
              " refused the login: Invalid Login (check \"kivra-userid\" and \"kivra-password\")",
          "Error Biostar2 " + url + " unreachable: nothing listens at that address and port (" +
              down + ")",
          "Information Biostar2 " + url + " is reachable again",
          "Warning Camera 2 \"192.0.2.2\" failed 3 times in a row: 530 no",
          "Information Camera 2 \"192.0.2.2\" holds the whitelist again",
          "Information WhiteList no longer held: the guard lets the publication through"));
}

TEST(BiostarFailureTest, TheClientsMessagesTellTheKindOfFailure) {
  struct Case {
    std::string message;
    TBiostarFailureKind kind;
  } cases[] = {
      {"Invalid Login", TBiostarFailureKind::Refused},
      {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       TBiostarFailureKind::NothingListening},
      {"Could not resolve host: biostar.invalid", TBiostarFailureKind::Unresolved},
      {"Connection timed out after 5001 milliseconds", TBiostarFailureKind::Timeout},
      {"OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number",
       TBiostarFailureKind::WrongProtocol},
      {"SSL certificate problem: self-signed certificate", TBiostarFailureKind::Tls},
      {"Received HTTP/0.9 when not allowed", TBiostarFailureKind::WrongProtocol},
      {"HTTPProtocolError:404", TBiostarFailureKind::WrongProtocol},
      {"Invalid JSON: Invalid value. at 0", TBiostarFailureKind::WrongProtocol},
      // After a good login: the server is there.
      {"ERROR: JSON->{}", TBiostarFailureKind::Other},
      {"HTTPProtocolError:500", TBiostarFailureKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyBiostarFailure(c.message).kind, c.kind) << c.message;
  }
}

}  // namespace
