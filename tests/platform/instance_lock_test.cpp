// The one-copy lock and the machine's own addresses, on every system.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "platform/local_addresses.h"

namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("kivra-instance-lock-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheOthersLearnWho) {
  const fs::path file = dir_ / "Kivra_Orvane_Settings.lock";
  auto first = std::make_unique<platform::InstanceLock>(file);
  ASSERT_TRUE(first->Usable());
  ASSERT_TRUE(first->Held());
  EXPECT_EQ(first->Holder(), 0) << "the holder learns no other holder";

  // A second opening of the file is refused while the first holds it, even
  // in the same process, and reads who holds it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::InstanceLock second(file);
    EXPECT_TRUE(second.Usable());
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.Holder(), platform::CurrentProcessId());
  }

  first.reset();
  platform::InstanceLock after(file);
  EXPECT_TRUE(after.Held()) << "the lock goes with its holder";
}

TEST_F(InstanceLockTest, TheFileHoldsTheHoldersIdOnly) {
  const fs::path file = dir_ / "held.lock";
  // What an earlier holder left, longer than the new text.
  std::ofstream(file, std::ios::binary) << "123456789012345678901234567890\n";
  platform::InstanceLock lock(file);
  ASSERT_TRUE(lock.Held());
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(std::stol(text.str()), platform::CurrentProcessId());
  EXPECT_LT(text.str().size(), 16u) << "the old text is cut: " << text.str();
}

TEST_F(InstanceLockTest, AFolderThatIsNotThereCannotHoldOne) {
  platform::InstanceLock lock(dir_ / "missing" / "x.lock");
  EXPECT_FALSE(lock.Usable());
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(lock.Holder(), 0);
}

TEST(LocalAddresses, DottedIpv4WithoutLoopback) {
  for (const std::string& address : platform::LocalIpv4Addresses()) {
    std::istringstream in(address);
    int parts = 0;
    std::string part;
    while (std::getline(in, part, '.')) {
      ASSERT_FALSE(part.empty()) << address;
      ASSERT_EQ(part.find_first_not_of("0123456789"), std::string::npos) << address;
      EXPECT_LE(std::stoi(part), 255) << address;
      ++parts;
    }
    EXPECT_EQ(parts, 4) << address;
    EXPECT_NE(address.rfind("127.", 0), 0u) << "loopback is left out: " << address;
  }
}

}  // namespace
