#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/registry_store_posix.h"
#include "temp_dir.h"

namespace {

class APIRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0"); }
  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(APIRegistryTest, OneCallOperationsFollowTheReadingRules) {
  EXPECT_EQ(TAPIRegistry::GetString(ConfigKeyName, "kivra-api-url"), "");
  TAPIRegistry::SetString(ConfigKeyName, "kivra-api-url", "http://127.0.0.1:80/api/");
  EXPECT_EQ(TAPIRegistry::GetString(ConfigKeyName, "kivra-api-url"), "http://127.0.0.1:80/api/");

  try {
    TAPIRegistry::GetInteger(ConfigKeyName, "wiegand_format");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "\"wiegand_format\" integer don't exists.");
  }
  TAPIRegistry::SetInteger(ConfigKeyName, "wiegand_format", 3);
  EXPECT_EQ(TAPIRegistry::GetInteger(ConfigKeyName, "wiegand_format"), 3);

  EXPECT_FALSE(TAPIRegistry::GetBool(ConfigKeyName, "event_type_8704"));
  TAPIRegistry::SetInteger(ConfigKeyName, "event_type_8704", 2);
  EXPECT_TRUE(TAPIRegistry::GetBool(ConfigKeyName, "event_type_8704"));
  TAPIRegistry::SetBool(ConfigKeyName, "event_type_8704", false);
  EXPECT_EQ(TAPIRegistry::GetInteger(ConfigKeyName, "event_type_8704"), 0);
  TAPIRegistry::SetString(ConfigKeyName, "as_text", "1");
  EXPECT_FALSE(TAPIRegistry::GetBool(ConfigKeyName, "as_text"));

  TAPIRegistry::DelValue(ConfigKeyName, "wiegand_format");
  TAPIRegistry::DelValue(ConfigKeyName, "never_there");
  EXPECT_THROW(TAPIRegistry::GetInteger(ConfigKeyName, "wiegand_format"), std::runtime_error);
}

TEST_F(APIRegistryTest, CreateOpensTheConfigurationKeyUnderServices) {
  auto reg = TAPIRegistry::Create(ConfigKeyName, true);
  EXPECT_EQ(reg->CurrentPath(), "SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF");
  reg->WriteInteger("refresh-whitelist-timer-periodically-repetitions", 30);
  reg.reset();
  platform::RegistryStore store(platform::RegistryStore::Mode::ReadOnly);
  EXPECT_EQ(store
                .GetValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF",
                          "refresh-whitelist-timer-periodically-repetitions")
                ->dword,
            30u);
}

TEST_F(APIRegistryTest, CreateFailsWithOpeningErrorWhenKeyMissingOrNotWritable) {
  try {
    TAPIRegistry::Create("Missing", false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error opening \\SYSTEM\\CurrentControlSet\\Services\\Missing");
  }

  chmod(system_dir_.path().c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      TAPIRegistry::Create(ConfigKeyName, true);
    } catch (const std::runtime_error& e) {
      _exit(std::string(e.what()) ==
                    "Error opening \\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF"
                ? 0
                : 2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AppIdentityTest, DerivedNamesOfBothPrograms) {
  InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  EXPECT_EQ(ServiceName, "Kivra_Orvane_Service");
  EXPECT_EQ(ServiceDisplayName, "Tamrix-Kivra - Orvane Service - Biostar2");
  EXPECT_EQ(ProgramName, "Kivra_Orvane");
  EXPECT_EQ(ConfigKeyName, "Kivra_Orvane_CONF");
  EXPECT_EQ(AppTitle, "");
  EXPECT_EQ(RootKey, 0x80000002u);
  EXPECT_TRUE(HasService);

  InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                  AppKind::Settings);
  EXPECT_EQ(ProgramName, "Kivra_Orvane_Settings");
  EXPECT_EQ(AppTitle, ">> Orvane Service >>");
  EXPECT_EQ(ServiceName, "Kivra_Orvane_Service");
}

TEST(AppIdentityTest, PlateFieldsMatchExactly) {
  FillPlateFieldNames();
  ASSERT_EQ(PlateFieldNames.size(), 8u);
  EXPECT_EQ(PlateFieldNames[1],
            "Matr\xC3\xAD"
            "cula");
  EXPECT_TRUE(
      IsPlateField("Matr\xC3\xAD"
                   "cula"));
  EXPECT_TRUE(IsPlateField("Plates"));
  EXPECT_FALSE(IsPlateField("matricula"));
  EXPECT_FALSE(IsPlateField("Plate "));
}

}  // namespace
