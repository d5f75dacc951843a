#pragma once
// The fixtures of the cycles' tests: a site on a temporary folder, the
// simulated Biostar2 and the cameras.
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

namespace cycles_fixture {

inline const std::string kMatricula =
    "Matr\xC3\xAD"
    "cula";

inline std::string User(const std::string& id, const std::string& plate_json,
                        const std::string& extra = "") {
  return R"({"user_id":")" + id + R"(","name":"User )" + id + R"(","custom_fields":)" + plate_json +
         extra + "}";
}

// The listing as Biostar2 writes it for three users: a millisecond time stamp, a
// number no 64-bit integer holds, and a plain one.
inline std::string WideListing() {
  return R"({"UserCollection":{"total":"3","rows":[)"
         R"({"user_id":"A1b","name":"User A1b","last_modified":"1700000000000",)"
         R"("user_custom_fields":[{"item":"1234ABC","custom_field":{"name":"Plate"}}]},)"
         R"({"user_id":"5","name":"User 5","last_modified":"99999999999999999999",)"
         R"("user_custom_fields":[{"item":"5555EEE","custom_field":{"name":"Plate"}}]},)"
         R"({"user_id":"7","name":"User 7","last_modified":"12",)"
         R"("user_custom_fields":[{"item":"9999ZZZ","custom_field":{"name":"Plate"}}]}]},)"
         R"("Response":{"code":"0","message":"Success"}})";
}

class CyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    cycles_.Site().SetFolder(folder_.str() + "/");
  }

  void Connect(kivra_test::BiostarSim& sim, const std::string& password = "admin") {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx(password, common::TCrypt::SecurityKey(), 0, 5));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
    // A listing in one request, as these tests compare the requests with it.
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, service::TCardSync::kPageSizeKey, 0);
  }

  void AddCamera(const kivra_test::CameraSim& camera, const std::string& ip = "127.0.0.1") {
    common::TdmDDBB db;
    db.connectar(cycles_.Site().Folder() + "DDBB.db");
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
  service::TServiceCycles cycles_{api_, comuns_, ddbb_,
                                  [this](const std::string& s) { log_.push_back(s); }};
};

class PublicationTest : public CyclesTest {
 protected:
  void Publish() {
    cycles_.PublishRequested().Set(true);
    cycles_.Publication().Tick();
  }
  std::vector<std::filesystem::path> DatedCopies() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path() / "logs")) {
      if (e.path().filename().string().rfind("WhiteList", 0) == 0) files.push_back(e.path());
    }
    return files;
  }
};

// Deliveries, the removal guard and the status file, with a clock the test moves.
class DeliveryTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    common::TAPIRegistry::SetString(common::ServiceName, "ImagePath",
                                    "\"" + folder_.str() + "/Kivra_Orvane\"");
  }
  void Tick() { cycles_.Publication().Tick(); }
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

  std::shared_ptr<service::TFakeClock> clock_ =
      std::make_shared<service::TFakeClock>(service::TClock::FromLocal(2025, 6, 14, 10, 0));
  service::TServiceCycles timed_{api_, comuns_, ddbb_,
                                 [this](const std::string& s) { log_.push_back(s); }, clock_};
};

}  // namespace cycles_fixture
