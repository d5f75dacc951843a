#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/event_log_posix.h"
#include "platform/sqlite.h"
#include "service/StatusReport.h"
#include "service/TextFile.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A folder that others may write, in which a link was planted at each name the
// service writes: every writer refuses the link or replaces it, and the file it
// aims at keeps its bytes.
class PlantedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { kivra_test::WriteFile(victim_, "root's file\n"); }
  void Plant(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(victim_, at);
  }
  std::string Victim() const { return kivra_test::ReadFile(victim_); }

  kivra_test::TempDir dir_;
  fs::path victim_ = dir_.path() / "victim";
};

TEST_F(PlantedLinkTest, LogLinesAndDatedCopiesRefuseALink) {
  struct Case {
    const char* name;
    bool append;
  } cases[] = {{"logs/log_20260101.log", true}, {"logs/WhiteList20260101000000.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(dir_.path() / c.name);
    EXPECT_THROW(WriteTextToFile((dir_.path() / c.name).string(), "planted?\r\n", c.append),
                 std::runtime_error);
    EXPECT_EQ(Victim(), "root's file\n");
  }
}

TEST_F(PlantedLinkTest, StatusFileTakesNoKnownTemporaryName) {
  const std::string folder = dir_.str() + "/";
  // The temporary names a writer with a fixed scheme would take, and the file itself.
  Plant(dir_.path() / ("status.json.tmp" + std::to_string(getpid())));
  Plant(dir_.path() / "status.json.tmp");
  Plant(dir_.path() / "status.json");
  TStatusReport report(0);
  report.Write(folder);
  EXPECT_EQ(Victim(), "root's file\n");
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "status.json")) << "the link itself was replaced";
  EXPECT_EQ(kivra_test::ReadFile(dir_.path() / "status.json"), report.Json() + "\n");
  EXPECT_EQ(fs::status(dir_.path() / "status.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 4) << "the victim, two planted links and status.json: no temporary left";
}

TEST_F(PlantedLinkTest, EventLogAndDatabasesRefuseALink) {
  kivra_test::ScopedSystemDir system;
  Plant(platform::EventLogFile());
  EXPECT_FALSE(platform::WriteEventLog(platform::EventLevel::Error, "test", "planted?"));
  EXPECT_EQ(Victim(), "root's file\n");

  Plant(dir_.path() / "DDBB.db");
  EXPECT_THROW(platform::sqlite::Open(dir_.path() / "DDBB.db", true, true, 100),
               platform::sqlite::Error);
  EXPECT_EQ(Victim(), "root's file\n");
}

}  // namespace
