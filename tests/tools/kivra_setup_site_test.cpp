// kivra-setup check and why on a site of simulators: a Biostar2, cameras, the
// registry and DDBB.db, published to by the service's own cycles.
#include <gtest/gtest.h>

#include <filesystem>

#include "biostar_sim.h"
#include "camera_client/CameraFtp.h"
#include "camera_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "platform/registry_store_posix.h"
#include "proftpd_server.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"
#include "vsftpd_server.h"

namespace {

const char* const kSeed = R"({
  "logins": [{"login_id": "admin", "password": "Adm-1", "user_id": "1", "name": "Admin"}],
  "users": [
    {"user_id": "7", "name": "Jordi Vila", "custom_fields": {"Plate": "5678DEF, 9999ZZZ"}},
    {"user_id": "8", "name": "Pau Roca", "custom_fields": {"Matr\u00edcula": "8888HHH"}}
  ]})";

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(site_.path() / "logs");
    cycles_.pathServei = site_.str() + "/";
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim_.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    SetPassword("Adm-1");
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-start-time", 0);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                     "refresh-whitelist-timer-periodically-repetitions", 30);
    common::TAPIRegistry::SetString(common::ConfigKeyName,
                                    "refresh-whitelist-timer-periodically-descripcio",
                                    "Refresh Camera's Whitelist");
  }
  void SetPassword(const std::string& password) {
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx(password, common::TCrypt::SecurityKey(), 0, 5));
  }
  void AddCamera(const kivra_test::CameraSim& camera, const std::string& ip = "127.0.0.1",
                 const std::string& ftp_port = "") {
    common::TdmDDBB db;
    db.connectar(db_file_);
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, ip, camera.http_port_text(), camera.http_user(),
                             camera.http_password(),
                             ftp_port.empty() ? camera.ftp_port_text() : ftp_port,
                             camera.ftp_user(), camera.ftp_password(), "WhiteList.txt"));
  }
  void Publish() {
    cycles_.TimerRefreshWhiteList();
    cycles_.PublishRequested.Set(true);
    cycles_.Timer_ActualitzarWhiteListTimer();
  }
  kivra_test::RunResult Setup(std::vector<std::string> args) {
    args.insert(args.begin(), kivra_test::BinPath("kivra-setup"));
    args.push_back("--db");
    args.push_back(db_file_);
    return kivra_test::Run(args);
  }
  static bool Has(const kivra_test::RunResult& r, const std::string& text) {
    return r.output.find(text) != std::string::npos;
  }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir site_;
  std::string db_file_ = (site_.path() / "DDBB.db").string();
  kivra_test::BiostarSim sim_{kSeed};
  api_client::TDM_KivraAPI api_;
  common::TDM_Comuns comuns_;
  common::TdmDDBB ddbb_;
  TKivraCycles cycles_{api_, comuns_, ddbb_, [](const std::string&) {}};
};

TEST_F(SiteTest, CheckPassesOnAWorkingSiteAndNamesEachFault) {
  kivra_test::CameraSim camera;
  AddCamera(camera);
  const std::string before = sim_.StateJson();
  const std::string registry_before = kivra_test::ReadFile(platform::RegistryStore::FilePath());
  const std::string db_before = kivra_test::ReadFile(db_file_);
  auto ok = Setup({"check"});
  EXPECT_EQ(kivra_test::ReadFile(platform::RegistryStore::FilePath()), registry_before);
  EXPECT_EQ(kivra_test::ReadFile(db_file_), db_before);
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  for (const char* line : {"OK    Biostar2 login: accepted for admin",
                           "OK    \"wiegand_format\": 0 (26 bit SIA Standard-H10301)",
                           "OK    camera 1 127.0.0.1 FTP port ",
                           "OK    camera 1 127.0.0.1 HTTP port ", "Result: all checks passed"}) {
    EXPECT_TRUE(Has(ok, line)) << line << "\n" << ok.output;
  }
  EXPECT_EQ(camera.Uploads(), std::vector<std::string>{"WhiteList.txt.TEST"})
      << "the test file only";
  EXPECT_FALSE(std::filesystem::exists(camera.dir() / "WhiteList.txt.TEST")) << "removed again";
  EXPECT_EQ(camera.Calls().load_whitelist, 0) << "no load";
  auto no_write = Setup({"check", "--no-write"});
  EXPECT_EQ(no_write.exit_code, 0) << no_write.output;
  EXPECT_EQ(camera.Uploads().size(), 1u) << "--no-write stores nothing";
  EXPECT_EQ(sim_.StateJson(), before) << "nothing written to Biostar2";
  EXPECT_FALSE(Has(ok, "Adm-1"));

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string line;
  } cases[] = {
      {"WrongPassword", [this] { SetPassword("wrong"); },
       "FAIL  Biostar2 login: Biostar2 refused the login (wrong user or password)"},
      {"PasswordAsTyped",
       [] { common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-password", "Adm-1"); },
       "FAIL  \"kivra-password\": does not decode: it is not stored encoded"},
      {"RepetitionsZero",
       [] {
         common::TAPIRegistry::SetInteger(common::ConfigKeyName,
                                          "refresh-whitelist-timer-periodically-repetitions", 0);
       },
       "FAIL  \"refresh-whitelist-timer-periodically-repetitions\": 0 is outside 1 to 1440"},
      {"NoSchedule",
       [] {
         common::TAPIRegistry::DelValue(common::ConfigKeyName,
                                        "refresh-whitelist-timer-periodically-start-time");
       },
       "FAIL  \"refresh-whitelist-timer-periodically-start-time\": missing"},
      {"RuleOfThreeDigits",
       [] {
         common::TAPIRegistry::SetString(common::ConfigKeyName, "IdHeader_1", "EMP");
         common::TAPIRegistry::SetString(common::ConfigKeyName, "IdConversionNum_1", "123");
       },
       "FAIL  \"IdConversionNum_1\": rule 1 \"EMP\" -> \"123\": at most two digits"},
      {"UnknownWiegandFormat",
       [] { common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 9); },
       "FAIL  \"wiegand_format\": 9 is none of Biostar2's Wiegand formats"},
      {"NothingListening",
       [] {
         common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                         "http://127.0.0.1:1/api/");
       },
       "FAIL  Biostar2 login: nothing listens at that address and port"},
      {"TlsToPlainHttp",
       [this] {
         common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                         "https://127.0.0.1:" + sim_.port_text() + "/api/");
       },
       "FAIL  Biostar2 login: the server does not speak TLS: is the address http://?"},
      {"CameraRefusesFtpLogin", [&camera] { camera.SetRefuseFtpLogin(true); },
       "FAIL  camera 1 127.0.0.1 FTP port " + camera.ftp_port_text() + ": login refused: 530"},
  };
  for (const auto& c : cases) {
    kivra_test::ScopedSystemDir fresh;
    SetUp();
    c.spoil();
    auto r = Setup({"check"});
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.output;
    EXPECT_TRUE(Has(r, c.line)) << c.name << "\n" << r.output;
    EXPECT_TRUE(Has(r, "Result: failures")) << c.name;
    camera.SetRefuseFtpLogin(false);
  }

  // A camera that is down is named with the reason.
  kivra_test::ScopedSystemDir fresh;
  SetUp();
  kivra_test::CameraSim stopped;
  int http_port = stopped.http_port();
  AddCamera(stopped, "localhost", "1");
  auto down = Setup({"check"});
  EXPECT_EQ(down.exit_code, 2) << down.output;
  EXPECT_TRUE(Has(down, "FAIL  camera 2 localhost FTP port 1: ")) << down.output;
  EXPECT_FALSE(Has(down, "FAIL  camera 2 localhost HTTP port " + std::to_string(http_port)))
      << down.output;
}

// check says OK for a camera exactly where the delivery stores the list, and
// names the step that fails elsewhere: servers nobody here wrote, each set up
// as a camera may be.
TEST_F(SiteTest, CheckPassesACameraExactlyWhereTheDeliveryWorks) {
  if (std::string why = kivra_test::ProFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const bool with_vsftpd = kivra_test::Vsftpd::Unavailable().empty();
  kivra_test::CameraSim http;  // the cameras' HTTP side
  struct Case {
    const char* name;
    bool vsftpd;
    std::string config;
    bool read_only;
    const char* line;  // what check says of the FTP side
  } cases[] = {
      {"plain", false, "", false, "OK    camera 1 127.0.0.1 FTP port "},
      {"SIZE refused", false, "<Limit SIZE>\n  DenyAll\n</Limit>\n", false, "SIZE not told (550 "},
      {"SIZE refused, vsftpd", true, "cmds_denied=SIZE", false, "SIZE not told (550 "},
      {"rename refused", false, "<Limit RNFR RNTO>\n  DenyAll\n</Limit>\n", false,
       "rename refused (550 "},
      {"passive mode refused", false, "<Limit PASV EPSV>\n  DenyAll\n</Limit>\n", false,
       "passive mode refused (5"},
      {"passive mode refused, vsftpd", true, "pasv_enable=NO", false, "passive mode refused (5"},
      {"read-only folder", false, "", true,
       "storing the test file WhiteList.txt.TEST failed: 550 "},
      {"read-only folder, vsftpd", true, "", true,
       "storing the test file WhiteList.txt.TEST failed: 553 "},
      {"logins refused", false, "<Limit LOGIN>\n  DenyAll\n</Limit>\n", false,
       "The FTP server closed the connection before its greeting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vsftpd && !with_vsftpd) continue;
    db_file_ = (site_.path() / ("DDBB" + std::to_string(++n) + ".db")).string();
    std::unique_ptr<kivra_test::ProFtpd> proftpd;
    std::unique_ptr<kivra_test::Vsftpd> vsftpd;
    std::string port, user, password;
    std::filesystem::path home;
    if (c.vsftpd) {
      vsftpd = std::make_unique<kivra_test::Vsftpd>(kivra_test::Vsftpd::Options{c.config});
      port = vsftpd->port_text(), user = vsftpd->user(), password = vsftpd->password();
      home = vsftpd->home();
      if (c.read_only) vsftpd->SetReadOnly(true);
    } else {
      proftpd = std::make_unique<kivra_test::ProFtpd>(kivra_test::ProFtpd::Options{c.config});
      port = proftpd->port_text(), user = proftpd->user(), password = proftpd->password();
      home = proftpd->home();
      if (c.read_only) proftpd->SetReadOnly(true);
    }
    {
      common::TdmDDBB db;
      db.connectar(db_file_);
      int id = 0;
      ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", http.http_port_text(), http.http_user(),
                               http.http_password(), port, user, password, "WhiteList.txt"));
    }
    auto r = Setup({"check"});
    EXPECT_TRUE(Has(r, c.line)) << r.output;
    EXPECT_FALSE(std::filesystem::exists(home / "WhiteList.txt.TEST"));
    bool check_ok = Has(r, "OK    camera 1 127.0.0.1 FTP port " + port);
    EXPECT_EQ(check_ok, !Has(r, "FAIL  camera 1 127.0.0.1 FTP port")) << r.output;
    // The delivery's own store of a list, on the same server.
    bool delivered = true;
    try {
      TCameraFtp::Store(
          "\xEF\xBB\xBF"
          "0000AAA,1\r\n",
          "127.0.0.1", port, user, password, "WhiteList.txt");
    } catch (const std::runtime_error&) {
      delivered = false;
    }
    EXPECT_EQ(check_ok, delivered) << r.output;
    EXPECT_EQ(r.exit_code, delivered ? 0 : 2) << r.output;
  }
}

TEST_F(SiteTest, CheckSaysWhatTheRowsOfTheUserListingCarry) {
  kivra_test::CameraSim camera;
  AddCamera(camera);
  struct Case {
    std::vector<std::string> options;  // of the simulator
    int exit_code;
    std::string line;
  } cases[] = {
      {{}, 0, "OK    Biostar2 user listing: its rows carry the custom fields and cards\n"},
      {{"--listing-cards", "none"},
       0,
       "OK    Biostar2 user listing: its rows show no cards and no card count: users left unread "
       "are checked against the card listing\n"},
      {{"--listing-without-custom-fields"},
       1,
       "WARN  Biostar2 user listing: its rows carry no custom fields: every run reads each user "
       "for its plate, one request per user\n"},
  };
  for (const auto& c : cases) {
    kivra_test::BiostarSim sim(kSeed, c.options);
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    auto r = Setup({"check"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_TRUE(Has(r, c.line)) << r.output;
  }
}

TEST_F(SiteTest, DryRunExitsNonZeroAfterAConfigurationError) {
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "");
  auto r = Setup({"dry-run"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_TRUE(Has(r, "Configuration: \"kivra-userid\" is missing or empty")) << r.output;
}

TEST_F(SiteTest, WhyFollowsAPlateFromBiostarToEveryCamera) {
  kivra_test::CameraSim good, failing;
  AddCamera(good);
  AddCamera(failing, "localhost");
  Publish();
  ASSERT_EQ(failing.Loaded().size(), 1u);

  const std::string registry_before = kivra_test::ReadFile(platform::RegistryStore::FilePath());
  const std::string db_before = kivra_test::ReadFile(db_file_);
  const std::string state_before = sim_.StateJson();
  auto everywhere = Setup({"why", "5678DEF"});
  EXPECT_EQ(kivra_test::ReadFile(platform::RegistryStore::FilePath()), registry_before);
  EXPECT_EQ(kivra_test::ReadFile(db_file_), db_before);
  EXPECT_EQ(sim_.StateJson(), state_before);
  EXPECT_EQ(everywhere.exit_code, 0) << everywhere.output;
  for (const char* line :
       {"user 7 (Jordi Vila), field \"Plate\"",
        "yes  user 7 (Jordi Vila) holds the card 7 derived from the user id",
        "yes  user 7 (Jordi Vila) is in group 1",
        "yes  on the published whitelist as \"5678DEF,7\", since the publication "
        "of 20",
        "yes  camera 1 127.0.0.1 holds the published whitelist",
        "yes  camera 2 localhost holds the published whitelist",
        "Result: every camera would let it in"}) {
    EXPECT_TRUE(Has(everywhere, line)) << line << "\n" << everywhere.output;
  }

  // A new plate that the second camera cannot take.
  sim_.PutUser(R"({"user_id":"9","name":"Eva Mas","custom_fields":{"Plate":"1111AAA"}})");
  // And one the published list drops, which the second camera still holds.
  sim_.PutUser(R"({"user_id":"7","name":"Jordi Vila","custom_fields":{"Plate":"5678DEF"}})");
  failing.SetRefuseNextUploads(3);
  Publish();
  auto lacking = Setup({"why", "1111AAA"});
  EXPECT_EQ(lacking.exit_code, 1) << lacking.output;
  EXPECT_TRUE(Has(lacking, "yes  camera 1 127.0.0.1 holds the published whitelist"))
      << lacking.output;
  EXPECT_TRUE(Has(lacking,
                  "NO   camera 2 localhost does not hold the published whitelist: it holds an "
                  "older list (logs/WhiteList"))
      << lacking.output;
  EXPECT_TRUE(Has(lacking,
                  ".txt), which lacks the plate; failed 1 time(s) in a row, last: 550 Upload "
                  "refused by the camera."))
      << lacking.output;
  EXPECT_TRUE(Has(lacking, "Result: NOT let in everywhere\n")) << lacking.output;
  // A plate held only by the camera on the older list is let in there alone.
  auto older = Setup({"why", "9999ZZZ"});
  EXPECT_EQ(older.exit_code, 1) << older.output;
  EXPECT_TRUE(Has(older,
                  "NO   camera 1 127.0.0.1 holds the published whitelist, which lacks "
                  "the plate"))
      << older.output;
  EXPECT_TRUE(Has(older, "yes  camera 2 localhost holds an older list (logs/WhiteList"))
      << older.output;
  EXPECT_TRUE(Has(older, "), which has the plate, not the published whitelist")) << older.output;
  EXPECT_TRUE(Has(older, "Result: NOT let in everywhere: no user holds it\n")) << older.output;

  // Biostar2 no longer lists the user in group 1; the cameras still hold the old list.
  kivra_test::BiostarFault not_listed;
  not_listed.count = 100;
  not_listed.body = R"({"UserCollection":{"total":1,"rows":[{"user_id":"8","name":"Pau Roca"}]},
                       "Response":{"code":"0"}})";
  not_listed.path_contains = "group_id=1";
  sim_.InjectFault(not_listed);
  // The cameras still let it in, by the list they hold, until the next publication.
  auto left = Setup({"why", "5678DEF"});
  EXPECT_EQ(left.exit_code, 0) << left.output;
  EXPECT_TRUE(Has(left, "NO   user 7 (Jordi Vila) is not in group 1")) << left.output;
  EXPECT_TRUE(Has(left, "yes  on the published whitelist as \"5678DEF,7\"")) << left.output;
  EXPECT_TRUE(Has(left, "(Biostar2 no longer gives it: the next publication removes it)"))
      << left.output;

  // The cameras read a plate without regard to letter case.
  auto other_case = Setup({"why", "8888hhh"});
  EXPECT_EQ(other_case.exit_code, 0) << other_case.output;
  EXPECT_TRUE(Has(other_case, "yes  on the published whitelist as \"8888HHH,8\""))
      << other_case.output;

  auto unknown = Setup({"why", "0000ZZZ"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.output;
  EXPECT_TRUE(Has(unknown, "NO   no Biostar2 user holds the plate in a plate field"));
  EXPECT_TRUE(Has(unknown, "NO   not on the published whitelist"));
  EXPECT_TRUE(Has(unknown, "Result: NOT let in by any camera: no user holds it\n"))
      << unknown.output;

  // Bad input, and a Biostar2 that cannot be asked, are neither yes nor no.
  struct Bad {
    std::string plate;
    std::string error;
  } bad[] = {
      {"12\x1b[2J34", "ERROR: the plate holds control characters"},
      {"1234\nABC", "ERROR: the plate holds control characters"},
      {"  ", "ERROR: the plate is empty"},
      {"1234ABC,5678DEF", "ERROR: a plate holds no comma"},
  };
  for (const auto& b : bad) {
    auto r = Setup({"why", b.plate});
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_EQ(r.output.rfind(b.error, 0), 0u) << r.output;
  }
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                  "http://127.0.0.1:1/api/");
  auto unreachable = Setup({"why", "5678DEF"});
  EXPECT_EQ(unreachable.exit_code, 2) << unreachable.output;
  EXPECT_TRUE(Has(unreachable, "NO   Biostar2 cannot be asked: nothing listens"))
      << unreachable.output;
}

}  // namespace
