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
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  }
  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(APIRegistryTest, OneCallOperationsFollowTheReadingRules) {
  EXPECT_EQ(common::TAPIRegistry::GetString(common::ConfigKeyName, "kivra-api-url"), "");
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url",
                                  "http://127.0.0.1:80/api/");
  EXPECT_EQ(common::TAPIRegistry::GetString(common::ConfigKeyName, "kivra-api-url"),
            "http://127.0.0.1:80/api/");

  try {
    common::TAPIRegistry::GetInteger(common::ConfigKeyName, "wiegand_format");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "\"wiegand_format\" integer don't exists.");
  }
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 3);
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "wiegand_format"), 3);

  EXPECT_FALSE(common::TAPIRegistry::GetBool(common::ConfigKeyName, "event_type_8704"));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event_type_8704", 2);
  EXPECT_TRUE(common::TAPIRegistry::GetBool(common::ConfigKeyName, "event_type_8704"));
  common::TAPIRegistry::SetBool(common::ConfigKeyName, "event_type_8704", false);
  EXPECT_EQ(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "event_type_8704"), 0);
  common::TAPIRegistry::SetString(common::ConfigKeyName, "as_text", "1");
  EXPECT_FALSE(common::TAPIRegistry::GetBool(common::ConfigKeyName, "as_text"));

  common::TAPIRegistry::DelValue(common::ConfigKeyName, "wiegand_format");
  common::TAPIRegistry::DelValue(common::ConfigKeyName, "never_there");
  EXPECT_THROW(common::TAPIRegistry::GetInteger(common::ConfigKeyName, "wiegand_format"),
               std::runtime_error);
}

TEST_F(APIRegistryTest, CreateOpensTheConfigurationKeyUnderServices) {
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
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
    common::TAPIRegistry::Create("Missing", false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error opening \\SYSTEM\\CurrentControlSet\\Services\\Missing");
  }

  chmod(system_dir_.path().c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      common::TAPIRegistry::Create(common::ConfigKeyName, true);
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
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  EXPECT_EQ(common::ServiceName, "Kivra_Orvane_Service");
  EXPECT_EQ(common::ServiceDisplayName, "Tamrix-Kivra - Orvane Service - Biostar2");
  EXPECT_EQ(common::ProgramName, "Kivra_Orvane");
  EXPECT_EQ(common::ConfigKeyName, "Kivra_Orvane_CONF");
  EXPECT_EQ(common::AppTitle, "");
  EXPECT_EQ(common::RootKey, 0x80000002u);
  EXPECT_TRUE(common::HasService);

  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                          common::AppKind::Settings);
  EXPECT_EQ(common::ProgramName, "Kivra_Orvane_Settings");
  EXPECT_EQ(common::AppTitle, ">> Orvane Service >>");
  EXPECT_EQ(common::ServiceName, "Kivra_Orvane_Service");
}

TEST(AppIdentityTest, PlateFieldsMatchExactly) {
  common::FillPlateFieldNames();
  ASSERT_EQ(common::PlateFieldNames.size(), 8u);
  EXPECT_EQ(common::PlateFieldNames[1],
            "Matr\xC3\xAD"
            "cula");
  EXPECT_TRUE(
      common::IsPlateField("Matr\xC3\xAD"
                           "cula"));
  EXPECT_TRUE(common::IsPlateField("Plates"));
  EXPECT_FALSE(common::IsPlateField("matricula"));
  EXPECT_FALSE(common::IsPlateField("Plate "));
}

}  // namespace
