// The files the service writes, on every system: the status picture and the
// log lines, also in a folder whose name is not ASCII.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/path_text.h"
#include "service/StatusReport.h"
#include "service/TextFile.h"

namespace {

namespace fs = std::filesystem;

class ServiceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // "Càmeres €": a site's folder as an administrator may name it.
    dir_ = fs::temp_directory_path() /
           platform::Utf8Path("kivra-c\xC3\xA0meres \xE2\x82\xAC-" + std::to_string(random()));
    fs::create_directories(dir_);
    folder_ = platform::PathUtf8(dir_) + "/";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int Entries() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.exists() ? 1 : 0;
    return n;
  }

  fs::path dir_;
  std::string folder_;
};

TEST_F(ServiceFilesTest, EachStatusReplacesTheLastAndLeavesNoTemporary) {
  service::TStatusReport first(0);
  first.Write(folder_);
  EXPECT_EQ(Read("status.json"), first.Json() + "\n");

  service::TStatusReport second(0);
  second.SetNextRun(3, 7 * 60 + 30);
  ASSERT_NE(second.Json(), first.Json());
  second.Write(folder_);
  EXPECT_EQ(Read("status.json"), second.Json() + "\n") << "over the existing file";
  EXPECT_EQ(Entries(), 1);
}

TEST_F(ServiceFilesTest, LogLinesAreAppendedAndACopyReplaced) {
  const std::string log = folder_ + "log_20241219.log";
  service::WriteTextToFile(log, "one\r\n", true);
  service::WriteTextToFile(log, "two\r\n", true);
  EXPECT_EQ(Read("log_20241219.log"), "one\r\ntwo\r\n");

  const std::string copy = folder_ + "WhiteList20241219103007.txt";
  service::WriteTextToFile(copy, "1\r\nAB123\r\nCD456\r\n", false);
  service::WriteTextToFile(copy, "1\r\n", false);
  EXPECT_EQ(Read("WhiteList20241219103007.txt"), "1\r\n");
}

TEST_F(ServiceFilesTest, AFileThatCannotBeOpenedIsNamedWithTheSystemsReason) {
  const std::string file = folder_ + "missing/log_20241219.log";
  try {
    service::WriteTextToFile(file, "x\r\n", true);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(file), std::string::npos) << what;
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
  }
}

}  // namespace
