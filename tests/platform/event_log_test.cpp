#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/event_log_posix.h"
#include "temp_dir.h"

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  kivra_test::ScopedSystemDir system_dir_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(EventLogTest, AppendsOneLinePerEntryWithoutWorldAccess) {
  struct Case {
    platform::EventLevel level;
    std::string source;
    std::string message;
    std::string expected_tail;  // after the time
  };
  const std::vector<Case> cases = {
      {platform::EventLevel::Error, "Kivra_Orvane_Service", "Invalid Login",
       " Error Kivra_Orvane_Service Invalid Login"},
      {platform::EventLevel::Warning, "My Service", "two\r\nlines\r\n",
       " Warning My_Service two\\r\\nlines"},
      {platform::EventLevel::Information, "svc", "tab\there", " Information svc tab here"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(platform::WriteEventLog(c.level, c.source, c.message));
  }
  auto file = platform::EventLogFile();
  EXPECT_EQ(file, system_dir_.path() / "eventlog" / "Application.log");
  auto lines = Lines(kivra_test::ReadFile(file));
  ASSERT_EQ(lines.size(), cases.size());
  const std::regex time(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4})");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, time)) << lines[i];
    EXPECT_EQ(lines[i].substr(m.length()), cases[i].expected_tail);
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
