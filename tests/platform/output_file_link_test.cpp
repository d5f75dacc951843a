// Linux only: Wine makes no links (its CreateSymbolicLinkW succeeds and makes
// nothing), so the refusal of a link cannot be shown under Wine.
#include <filesystem>

#include "output_file_fixture.h"
#include "platform/output_file.h"

namespace {

namespace fs = std::filesystem;
using platform::OutputFile;

TEST_F(OutputFileTest, ALinkInTheFilesPlaceIsRefusedAndItsTargetKept) {
  const fs::path target = dir_ / "elsewhere.txt";
  const fs::path link = dir_ / "log.txt";
  Put(target, "kept");
  fs::create_symlink(target, link);
  for (auto mode : {OutputFile::Mode::kAppend, OutputFile::Mode::kReplace}) {
    std::error_code error;
    OutputFile out = OutputFile::Open(link, mode, error);
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels) << error.message();
    EXPECT_FALSE(out.IsOpen());
  }
  EXPECT_EQ(Read(target), "kept");
}

}  // namespace
