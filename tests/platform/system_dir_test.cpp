#include "platform/system_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// What a child that ran RunAsSystemDirOwner(account) became: "uid gid groups..."
// on success, "refused: <message>" when it was refused.
std::string SwitchInChild(const std::string& account) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string result;
    try {
      platform::RunAsSystemDirOwner(account);
      result = std::to_string(getuid()) + " " + std::to_string(getgid());
      std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
      getgroups(static_cast<int>(groups.size()), groups.data());
      std::sort(groups.begin(), groups.end());
      for (gid_t g : groups) result += " " + std::to_string(g);
    } catch (const std::exception& e) {
      result = std::string("refused: ") + e.what();
    }
    if (write(out[1], result.data(), result.size()) < 0) _exit(2);
    _exit(0);
  }
  close(out[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  waitpid(child, nullptr, 0);
  return result;
}

// "uid gid groups..." that the account's own entries give.
std::string AccountIds(const std::string& account) {
  const passwd* pw = getpwnam(account.c_str());
  if (pw == nullptr) return "no account";
  std::string result = std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_gid);
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  getgrouplist(account.c_str(), pw->pw_gid, groups.data(), &n);
  groups.resize(static_cast<std::size_t>(n));
  std::sort(groups.begin(), groups.end());
  for (gid_t g : groups) result += " " + std::to_string(g);
  return result;
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the switch is made by root only";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs the account nobody";
  }
  kivra_test::ScopedSystemDir dir_;
};

TEST_F(SwitchTest, TakesTheAccountsOwnGroupsNeverTheFolders) {
  // Group root on the folder: the account's own primary group all the same.
  ASSERT_EQ(chown(dir_.path().c_str(), getpwnam("nobody")->pw_uid, 0), 0);
  EXPECT_EQ(SwitchInChild("nobody"), AccountIds("nobody"));
}

TEST_F(SwitchTest, FolderOfAnyOtherAccountIsRefused) {
  ASSERT_EQ(chown(dir_.path().c_str(), getpwnam("nobody")->pw_uid, 0), 0);
  EXPECT_EQ(SwitchInChild("daemon"), "refused: The machine state folder " + dir_.path().string() +
                                         " belongs to user nobody, not to the service account "
                                         "daemon: refusing to run there as root");
  ASSERT_EQ(chown(dir_.path().c_str(), 54321, 54321), 0);
  EXPECT_EQ(SwitchInChild("nobody"), "refused: The machine state folder " + dir_.path().string() +
                                         " belongs to user id 54321, not to the service account "
                                         "nobody: refusing to run there as root");
}

TEST_F(SwitchTest, FolderOfRootStaysRoot) {
  ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
  EXPECT_EQ(SwitchInChild("nobody").substr(0, 3), "0 0");
}

// A file or folder the programs trust (the machine state folder, the trusted
// server certificate) that the group or every user may write is refused.
TEST(WhyNotTrustedTest, GroupOrWorldWriteIsNamedAndReadAccessIsNot) {
  kivra_test::TempDir dir;
  const struct {
    mode_t mode;
    const char* why;
  } cases[] = {
      {0700, ""},
      {0750, ""},
      {0755, ""},
      {0640, ""},
      {0770, "its group may write it"},
      {0702, "every user may write it"},
      {0777, "every user may write it"},
      {01777, "every user may write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    EXPECT_EQ(platform::WhyNotTrusted(dir.path()), c.why);
  }
  EXPECT_EQ(platform::WhyNotTrusted(dir.path() / "missing"), "");
  chmod(dir.path().c_str(), 0700);
}

}  // namespace
