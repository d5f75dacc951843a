#include <gtest/gtest.h>

#include "child_process.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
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
  EXPECT_EQ(TCrypt::DecodePWDEx(encoded, TCrypt::SecurityKey()),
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
  EXPECT_EQ(r.output, "1\n");

  TdmDDBB db;
  db.connectar(db_file);
  int id = 1;
  std::string ip, rp, ru, rpw, fp, fu, fpw, fn;
  ASSERT_TRUE(db.GetCamera(id, ip, rp, ru, rpw, fp, fu, fpw, fn));
  EXPECT_EQ(ip, "192.0.2.10");
  EXPECT_EQ(rp, "8808");
  EXPECT_EQ(fp, "21");
  EXPECT_EQ(fn, "WhiteList.txt");
  EXPECT_EQ(rpw, "rest-pw");
  EXPECT_EQ(fpw, "ftp-pw");
  db.desconnectar();

  auto again = RunSetup(args, "x\ny\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("ERROR: the camera could not be added"), std::string::npos);
}

}  // namespace
