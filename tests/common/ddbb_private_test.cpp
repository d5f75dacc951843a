// Linux only: the database file's mode bits (on Windows the folder's rights decide).
#include <sys/stat.h>

#include "ddbb_fixture.h"

namespace {

TEST_F(DDBBTest, ConnectCreatesFilePrivately) {
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

}  // namespace
