// The file calls the service and kivra-setup write and read through, on every system.
#include "platform/output_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "output_file_fixture.h"
#include "platform/local_time.h"
#include "platform/path_text.h"
#include "platform/program_path.h"

namespace {

namespace fs = std::filesystem;
using platform::OutputFile;

TEST_F(OutputFileTest, AppendAddsAtTheEndAndReplaceStartsAfresh) {
  const fs::path file = dir_ / "log.txt";
  std::error_code error;
  for (const char* line : {"one\r\n", "two\r\n"}) {
    OutputFile out = OutputFile::Open(file, OutputFile::Mode::kAppend, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_FALSE(out.Write(line));
    EXPECT_FALSE(out.Close());
  }
  EXPECT_EQ(Read(file), "one\r\ntwo\r\n");

  OutputFile out = OutputFile::Open(file, OutputFile::Mode::kReplace, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_FALSE(out.Write("new"));
  EXPECT_FALSE(out.Sync());
  EXPECT_FALSE(out.Close());
  EXPECT_EQ(Read(file), "new") << "the longer old content is cut";
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(out.Close()) << "closing twice is harmless";
}

TEST_F(OutputFileTest, TwoWritersAppendingLoseNoLine) {
  const fs::path file = dir_ / "shared.log";
  std::error_code error;
  OutputFile a = OutputFile::Open(file, OutputFile::Mode::kAppend, error);
  ASSERT_FALSE(error);
  OutputFile b = OutputFile::Open(file, OutputFile::Mode::kAppend, error);
  ASSERT_FALSE(error);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(a.Write("a\n"));
    ASSERT_FALSE(b.Write("bb\n"));
  }
  a.Close();
  b.Close();
  EXPECT_EQ(Read(file).size(), 50u * 5u);
}

TEST_F(OutputFileTest, AMissingFolderIsTheSystemsNotFound) {
  std::error_code error;
  OutputFile out = OutputFile::Open(dir_ / "no" / "log.txt", OutputFile::Mode::kAppend, error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
  EXPECT_FALSE(error.message().empty());

  std::string text;
  EXPECT_EQ(platform::ReadWholeFile(dir_ / "missing.json", text),
            std::errc::no_such_file_or_directory);
}

TEST_F(OutputFileTest, UniqueFilesNeverMeetWhatIsThereAndReplaceTheFinalName) {
  const fs::path final_file = dir_ / "status.json";
  Put(final_file, "old");
  std::error_code error;
  std::set<fs::path> names;
  for (int i = 0; i < 20; ++i) {
    OutputFile out = OutputFile::CreateUnique(dir_ / "status.json.", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(out.Path().parent_path(), dir_);
    EXPECT_EQ(platform::PathUtf8(out.Path().filename()).size(),
              std::string("status.json.").size() + 6);
    names.insert(out.Path());
  }
  EXPECT_EQ(names.size(), 20u) << "every one a new name";

  OutputFile out = OutputFile::CreateUnique(dir_ / "status.json.", error);
  ASSERT_FALSE(error);
  const std::string big(200000, 'x');
  ASSERT_FALSE(out.Write(big));
  ASSERT_FALSE(out.Sync());
  ASSERT_FALSE(out.Close());
  ASSERT_FALSE(platform::RenameOver(out.Path(), final_file)) << "over an existing file";
  EXPECT_FALSE(fs::exists(out.Path()));
  std::string text;
  ASSERT_FALSE(platform::ReadWholeFile(final_file, text));
  EXPECT_EQ(text, big) << "read back whole, past one buffer";
}

TEST_F(OutputFileTest, UnicodeNamesReachTheSystemAsTheyAre) {
  const std::string name = "c\xC3\xA0mera \xE2\x82\xAC.log";  // "càmera €.log"
  std::error_code error;
  OutputFile out =
      OutputFile::Open(dir_ / platform::Utf8Path(name), OutputFile::Mode::kReplace, error);
  ASSERT_FALSE(error) << error.message();
  out.Close();
  ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::PathUtf8(fs::directory_iterator(dir_)->path().filename()), name);
}

TEST(ProgramPathTest, TheFolderOfAProgramKeepsItsSeparator) {
  EXPECT_EQ(platform::ProgramFolder("/opt/kivra/Kivra_Orvane"), "/opt/kivra/");
  EXPECT_EQ(platform::ProgramFolder("Kivra_Orvane"), "");
  EXPECT_EQ(platform::ProgramFolder(""), "");
#ifdef _WIN32
  EXPECT_EQ(platform::ProgramFolder("C:\\Program Files\\Kivra\\Kivra_Orvane.exe"),
            "C:\\Program Files\\Kivra\\");
#endif
  // The running test program: its folder holds it.
  const std::string folder = platform::RunningProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::is_directory(platform::Utf8Path(folder))) << folder;
}

TEST(LocalTimeTest, TheLocalCalendarIsWhatMktimeTurnsBack) {
  // Instants a fortnight apart over a year, with and without summer time where the zone has it.
  const std::time_t start = 1700000000;
  for (int i = 0; i < 24; ++i) {
    std::time_t t = start + static_cast<std::time_t>(i) * 15 * 24 * 3600 + i * 3607;
    std::tm tm = platform::LocalCalendar(t);
    SCOPED_TRACE(t);
    EXPECT_GE(tm.tm_year, 123);
    EXPECT_EQ(std::mktime(&tm), t);
  }
}

}  // namespace
