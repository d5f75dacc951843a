#include <gtest/gtest.h>

#include "platform/registry.h"
#include "temp_dir.h"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(RegistryTest, WritesAndReadsTypedValues) {
  platform::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services\\X", true));
  reg.WriteString("name", "value");
  reg.WriteInteger("count", -7);
  EXPECT_EQ(reg.ReadString("name"), "value");
  EXPECT_EQ(reg.ReadInteger("count"), -7);
}

}  // namespace
