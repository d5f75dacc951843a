#include <gtest/gtest.h>

#include <filesystem>

#include "biostar_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "platform/registry_store_posix.h"
#include "temp_dir.h"

namespace {

kivra_test::RunResult RunSetup(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), kivra_test::BinPath("kivra-setup"));
  return kivra_test::RunWithInput(args, input);
}

TEST(KivraSetupTest, EncodedPasswordDecodesBack) {
  auto r = RunSetup({"encode-password"},
                    "contrase\xC3\xB1"
                    "a 1\n");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string encoded = r.output.substr(0, r.output.find('\n'));
  EXPECT_EQ(common::TCrypt::DecodePWDEx(encoded, common::TCrypt::SecurityKey()),
            "contrase\xC3\xB1"
            "a 1");
  EXPECT_EQ(r.output.find("contrase"), std::string::npos);

  auto refused = RunSetup({"encode-password"}, "euro\xE2\x82\xAC\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("ERROR: The password holds a character that cannot be stored"),
            std::string::npos)
      << refused.output;
}

TEST(KivraSetupTest, AddCameraStoresEncodedPasswordsAndRefusesADuplicate) {
  kivra_test::TempDir dir;
  std::string db_file = (dir.path() / "DDBB.db").string();
  std::vector<std::string> args = {"add-camera",  db_file, "--ip",       "192.0.2.10",
                                   "--rest-user", "admin", "--ftp-user", "cam"};
  auto r = RunSetup(args, "rest-pw\nftp-pw\n");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind("Camera 1 added: 192.0.2.10, HTTP port 8808 user \"admin\"", 0), 0u)
      << r.output;
  // The whole password: the temporary folder's random name may hold any two letters.
  EXPECT_EQ(r.output.find("rest-pw"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("ftp-pw"), std::string::npos) << r.output;

  common::TdmDDBB db;
  db.connectar(db_file);
  const std::optional<common::TCameraRecord> camera = db.GetCamera(1);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->comm_ip, "192.0.2.10");
  EXPECT_EQ(camera->rest_port, "8808");
  EXPECT_EQ(camera->ftp_port, "21");
  EXPECT_EQ(camera->ftp_filename, "WhiteList.txt");
  EXPECT_EQ(camera->rest_password, "rest-pw");
  EXPECT_EQ(camera->ftp_password, "ftp-pw");
  db.desconnectar();

  auto again = RunSetup(args, "x\ny\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("ERROR: --ip (comm_ip): the camera could not be added"),
            std::string::npos)
      << again.output;
}

class KivraSetupCameraTest : public ::testing::Test {
 protected:
  kivra_test::RunResult Setup(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--db");
    args.push_back(db_file_);
    return RunSetup(args, input);
  }
  int CameraCount() {
    common::TdmDDBB db;
    db.connectar(db_file_);
    int count = 0;
    for (auto c = db.GetCamera(1); c; c = db.GetCamera(c->id + 1)) ++count;
    return count;
  }
  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir dir_;
  std::string db_file_ = (dir_.path() / "DDBB.db").string();
};

TEST_F(KivraSetupCameraTest, AddCameraRefusesBadFieldsNamingThem) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"--ip", "not-an-ip"}, "r\nf\n", "ERROR: --ip (comm_ip): \"not-an-ip\" is not an IPv4"},
      {{"--ip", "192.0.2.300"}, "r\nf\n", "ERROR: --ip (comm_ip): \"192.0.2.300\" is neither"},
      {{"--ip", "cam;rm -rf"}, "r\nf\n", "ERROR: --ip (comm_ip): \"cam;rm -rf\" is neither"},
      {{}, "r\nf\n", "ERROR: --ip (comm_ip): the camera's address is missing"},
      {{"--ip", "127.0.0.1", "--rest-port", "abc"},
       "r\nf\n",
       "ERROR: --rest-port (rest_port): \"abc\" is not a port number from 1 to 65535"},
      {{"--ip", "127.0.0.1", "--ftp-port", "0"}, "r\nf\n", "ERROR: --ftp-port (ftp_port): \"0\""},
      {{"--ip", "127.0.0.1", "--ftp-port", "65536"}, "r\nf\n", "ERROR: --ftp-port (ftp_port)"},
      {{"--ip", "127.0.0.1", "--ftp-file", "../x"}, "r\nf\n", "ERROR: --ftp-file (ftp_filename)"},
      {{"--ip", "127.0.0.1", "--ftp-file", "..\\evil.txt"},
       "r\nf\n",
       "ERROR: --ftp-file (ftp_filename): \"..\\evil.txt\" is not a plain file name"},
      {{"--ip", "127.0.0.1", "--rest-user", ""},
       "r\nf\n",
       "ERROR: --rest-user (rest_username): the user is missing"},
      {{"--ip", "127.0.0.1", "--ftp-user", ""},
       "r\nf\n",
       "ERROR: --ftp-user (ftp_username): the user is missing"},
      {{"--ip", "127.0.0.1"}, "\nf\n", "ERROR: rest_password: the password is empty"},
      {{"--ip", "127.0.0.1"}, "r\n", "ERROR: ftp_password: the password is empty"},
      {{"--ip", "127.0.0.1", "--colour", "red"},
       "r\nf\n",
       "ERROR: \"--colour\" is not a camera field"},
  };
  for (const auto& c : cases) {
    // Both users given, unless the case itself gives one (the last one counts).
    std::vector<std::string> args = {"add-camera"};
    if (!c.args.empty()) args.insert(args.end(), {"--rest-user", "admin", "--ftp-user", "cam"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Setup(args, c.input);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output.rfind(c.error, 0), 0u) << r.output;
  }
  EXPECT_EQ(CameraCount(), 0);

  for (const char* ip : {"127.0.0.1", "::1", "localhost"}) {
    auto ok =
        Setup({"add-camera", "--ip", ip, "--rest-user", "admin", "--ftp-user", "cam"}, "r\nf\n");
    EXPECT_EQ(ok.exit_code, 0) << ok.output;
  }
  EXPECT_EQ(CameraCount(), 3);
}

TEST_F(KivraSetupCameraTest, AnIpv6AddressWithOrWithoutBracketsIsStoredOneWay) {
  auto added =
      Setup({"add-camera", "--ip", "[::1]", "--rest-user", "admin", "--ftp-user", "cam"}, "r\nf\n");
  ASSERT_EQ(added.exit_code, 0) << added.output;
  auto again = Setup({"add-camera", "--ip", "0:0::1", "--rest-user", "admin", "--ftp-user", "cam"},
                     "r\nf\n");
  EXPECT_EQ(again.exit_code, 1) << "the same camera twice: " << again.output;
  ASSERT_EQ(
      Setup({"add-camera", "--ip", "[2001:db8::5]", "--rest-user", "admin", "--ftp-user", "cam"},
            "r\nf\n")
          .exit_code,
      0);
  auto set = Setup({"set-camera", "2", "ip", "[2001:DB8::6]"});
  EXPECT_EQ(set.exit_code, 0) << set.output;

  common::TdmDDBB db;
  db.connectar(db_file_);
  std::optional<common::TCameraRecord> camera = db.GetCamera(1);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->comm_ip, "::1");
  camera = db.GetCamera(2);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->comm_ip, "2001:db8::6");
}

TEST_F(KivraSetupCameraTest, ListSetAndRemoveKeepPasswordsHidden) {
  ASSERT_EQ(Setup({"add-camera", "--ip", "192.0.2.1", "--rest-user", "admin", "--ftp-user", "cam"},
                  "Secret-R1\nSecret-F1\n")
                .exit_code,
            0);
  ASSERT_EQ(Setup({"add-camera", "--ip", "192.0.2.2", "--rest-user", "admin", "--ftp-user", "cam"},
                  "Secret-R2\nSecret-F2\n")
                .exit_code,
            0);

  auto set_port = Setup({"set-camera", "2", "rest-port", "8080"});
  EXPECT_EQ(set_port.exit_code, 0) << set_port.output;
  auto bad_port = Setup({"set-camera", "2", "rest_port", "80a"});
  EXPECT_EQ(bad_port.exit_code, 1);
  EXPECT_NE(bad_port.output.find("ERROR: rest_port: \"80a\" is not a port number"),
            std::string::npos)
      << "named as typed: " << bad_port.output;
  auto no_user = Setup({"set-camera", "2", "ftp-user", ""});
  EXPECT_EQ(no_user.exit_code, 1);
  EXPECT_NE(no_user.output.find("ERROR: ftp-user: the user is missing"), std::string::npos)
      << no_user.output;
  auto bad_file = Setup({"set-camera", "2", "ftp_filename", "..\\evil.txt"});
  EXPECT_EQ(bad_file.exit_code, 1);
  EXPECT_NE(bad_file.output.find("ERROR: ftp_filename: \"..\\evil.txt\" is not a plain"),
            std::string::npos)
      << bad_file.output;
  auto taken = Setup({"set-camera", "2", "ip", "192.0.2.1"});
  EXPECT_EQ(taken.exit_code, 1) << taken.output;
  EXPECT_EQ(Setup({"set-camera", "2", "ftp-password"}, "Secret-F3\n").exit_code, 0);
  auto empty = Setup({"set-camera", "2", "ftp-password"}, "\n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.output.find("ERROR: ftp-password: the password is empty"), std::string::npos);
  auto missing = Setup({"set-camera", "9", "ftp-file", "x.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("ERROR: ID: there is no camera 9"), std::string::npos);

  auto list = Setup({"list-cameras"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.output.find("192.0.2.1"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("8080"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("2 cameras"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("Secret"), std::string::npos) << list.output;

  common::TdmDDBB db;
  db.connectar(db_file_);
  const std::optional<common::TCameraRecord> camera = db.GetCamera(2);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->comm_ip, "192.0.2.2");
  EXPECT_EQ(camera->rest_port, "8080");
  EXPECT_EQ(camera->ftp_password, "Secret-F3") << "stored encoded, read back by the camera code";
  db.desconnectar();

  EXPECT_EQ(Setup({"remove-camera", "1"}).exit_code, 0);
  EXPECT_EQ(Setup({"remove-camera", "1"}).exit_code, 1);
  EXPECT_EQ(CameraCount(), 1);
}

TEST(KivraSetupTest, HelpSucceedsAndEmptyPasswordIsRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"/?"},
                                                                {"add-camera", "--help"},
                                                                {"list-cameras", "-h"},
                                                                {"dry-run", "--help"}}) {
    auto r = RunSetup(args, "");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("usage: kivra-setup", 0), 0u) << r.output;
  }
  auto unknown = RunSetup({"frobnicate"}, "");
  EXPECT_NE(unknown.exit_code, 0);
  auto empty = RunSetup({"encode-password"}, "\n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.output, "ERROR: password: the password is empty\n");
}

// A site with cards to create, a published whitelist that is out of date and a
// camera: the dry run reports all of it and leaves every store as it was.
TEST(KivraSetupDryRunTest, ReportsTheNextRunsAndChangesNothing) {
  kivra_test::ScopedSystemDir system_dir;
  kivra_test::TempDir site;
  kivra_test::BiostarSim sim(R"({
    "logins": [{"login_id": "admin", "password": "Adm-1", "user_id": "1", "name": "Admin"}],
    "cards": [{"id": "12", "card_id": "65198"}],
    "users": [
      {"user_id": "A1b", "name": "Anna Puig", "custom_fields": {"Matr\u00edcula": "1234ABC"},
       "cards": [{"id": "12"}]},
      {"user_id": "7", "name": "Jordi Vila", "custom_fields": {"Plate": "5678DEF, 9999ZZZ"}},
      {"user_id": "88", "name": "Pau Roca", "custom_fields": {"Matr\u00edcula": ""}}
    ]})");
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
  common::TAPIRegistry::SetString(
      common::ConfigKeyName, "kivra-password",
      common::TCrypt::EncodePWDEx("Adm-1", common::TCrypt::SecurityKey(), 0, 5));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
  std::string db_file = (site.path() / "DDBB.db").string();
  {
    common::TdmDDBB db;
    db.connectar(db_file);
    ASSERT_TRUE(db.AddNewRecord("1234ABC", "65198"));
    ASSERT_TRUE(db.AddNewRecord("OLD0001", "3"));
    ASSERT_TRUE(db.NewToDefault());
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "127.0.0.1", "8808", "admin", "r", "2121", "cam", "f", "WL.txt"));
  }
  const std::string state_before = sim.StateJson();
  const std::string registry_before = kivra_test::ReadFile(platform::RegistryStore::FilePath());
  const std::string db_before = kivra_test::ReadFile(db_file);

  auto r = RunSetup({"dry-run", "--db", db_file}, "");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* shown : {
           "Cards it would create and assign (1):",
           "Jordi Vila",
           "5678DEF, 9999ZZZ",
           "the next publication would collect 3 pairs; 2 published now.",
           "+ 5678DEF,7\n",
           "+ 9999ZZZ,7\n",
           "removed (1):\n    - OLD0001,3\n",
           "1  127.0.0.1  FTP port 2121 file WL.txt",
           "Guard (at most 50% of the published plates removed, checked from 10 on): the list "
           "would be published.",
       }) {
    EXPECT_NE(r.output.find(shown), std::string::npos) << shown << "\n" << r.output;
  }
  EXPECT_EQ(r.output.find("+ 1234ABC"), std::string::npos) << "already published";
  EXPECT_EQ(r.output.find("Adm-1"), std::string::npos);

  EXPECT_EQ(sim.StateJson(), state_before) << "no card created or assigned";
  EXPECT_EQ(sim.CardNumbersOf("7").size(), 0u);
  EXPECT_EQ(kivra_test::ReadFile(platform::RegistryStore::FilePath()), registry_before);
  EXPECT_EQ(kivra_test::ReadFile(db_file), db_before);
  EXPECT_FALSE(std::filesystem::exists(site.path() / "logs"));

  // A list that would remove most of the published plates is held, and said so.
  {
    common::TdmDDBB db;
    db.connectar(db_file);
    ASSERT_TRUE(db.AddNewRecord("1234ABC", "65198"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db.AddNewRecord("GONE" + std::to_string(i), "9"));
    ASSERT_TRUE(db.NewToDefault());
  }
  auto held = RunSetup({"dry-run", "--db", db_file}, "");
  EXPECT_EQ(held.exit_code, 0) << held.output;
  EXPECT_NE(held.output.find("the list would be HELD: it removes 20 of the 21 published plates"),
            std::string::npos)
      << held.output;

  // Without a configuration there is nothing to try, and nothing is created: a
  // configuration fault as any other.
  kivra_test::ScopedSystemDir empty_system;
  auto refused = RunSetup({"dry-run", "--db", db_file}, "");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.output.find("ERROR: the configuration key Kivra_Orvane_CONF does not exist"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(std::filesystem::exists(platform::RegistryStore::FilePath()));
}

}  // namespace

namespace {

// Text that retitles and clears a terminal, rings it, and forges a line.
const std::string kHostile =
    "a\x1b]0;owned\x07\x1b[2J\r\nFAKE\xc2\x9b"
    "31m";
const std::string kShown = "a\\x1b]0;owned\\x07\\x1b[2J\\r\\nFAKE\\u009b31m";

bool HasControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Outside text reaches the terminal only as the log writer escapes it.
TEST_F(KivraSetupCameraTest, OutsideTextIsEscapedOnTheTerminal) {
  const std::string status = (dir_.path() / "status.json").string();
  kivra_test::WriteFile(
      status,
      R"({"version":"V","started":"s","synchronisation":{"ran":true,"failed":true,)"
      R"("last_error":")" +
          std::string("Biostar2 says \\u001b]0;owned\\u0007\\u001b[2J\\r\\nFAKE") +
          R"("},"publication":{"plates":1,"failed":false,"digest":"d1"},"cameras":[{"id":1,)"
          R"("address":"192.0.2.1","holds_current_list":false,"failures_in_a_row":3,)"
          R"("last_error":"camera says \u001b[2J\u009b31m"}]})");
  auto shown = RunSetup({"status", status}, "");
  EXPECT_FALSE(HasControl(shown.output)) << shown.output;
  EXPECT_NE(shown.output.find("Biostar2 says \\x1b]0;owned\\x07\\x1b[2J\\r\\nFAKE"),
            std::string::npos)
      << shown.output;
  EXPECT_NE(shown.output.find("camera says \\x1b[2J\\u009b31m"), std::string::npos) << shown.output;

  {
    common::TdmDDBB db;
    db.connectar(db_file_);
    int id = 0;
    ASSERT_TRUE(db.AddCamera(id, "192.0.2.9", "80", kHostile, "p", "21", "u", "p", kHostile));
  }
  auto list = Setup({"list-cameras"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_FALSE(HasControl(list.output)) << list.output;
  EXPECT_NE(list.output.find(kShown), std::string::npos) << list.output;

  // The registry's values, through reg.
  const std::string key = R"(HKLM\SYSTEM\CurrentControlSet\Services\Kivra_Orvane_CONF)";
  ASSERT_EQ(kivra_test::Run(
                {kivra_test::BinPath("reg"), "add", key, "/v", kHostile, "/d", kHostile, "/f"})
                .exit_code,
            0);
  auto query = kivra_test::Run({kivra_test::BinPath("reg"), "query", key});
  EXPECT_FALSE(HasControl(query.output)) << query.output;
  EXPECT_NE(query.output.find("    " + kShown + "    REG_SZ    " + kShown), std::string::npos)
      << query.output;
}
