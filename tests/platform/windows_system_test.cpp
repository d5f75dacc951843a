// The machine-state folder and SQLite files on Windows, with names outside ASCII.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/service_error.h"
#include "platform/sqlite.h"
#include "platform/system_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets a variable of this process for the test's lifetime, as wide text.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) saved_ = old;
    _wputenv_s(name, value ? value->c_str() : L"");
  }
  ~ScopedVariable() { _wputenv_s(name_, saved_ ? saved_->c_str() : L""); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

class WindowsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            (L"kivra-platform-" + std::to_wstring(GetCurrentProcessId()) + L"-\u00e9t\u00e9");
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(WindowsSystemTest, SystemDirIsKivraSystemDirElseProgramData) {
  {
    ScopedVariable dir(L"KIVRA_SYSTEM_DIR", root_.wstring());
    EXPECT_EQ(platform::SystemDir(), root_);
  }
  // A service's environment need not hold the console's %ProgramData%: the
  // folder comes from the known-folder call, whatever the variable says.
  PWSTR known = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known), S_OK);
  const fs::path expected = fs::path(known) / L"Kivra_Orvane";
  CoTaskMemFree(known);
  ScopedVariable dir(L"KIVRA_SYSTEM_DIR", std::nullopt);
  for (const std::optional<std::wstring>& data :
       {std::optional<std::wstring>(L"D:\\Donn\u00e9es"),
        std::optional<std::wstring>(L"C:\\users\\Public"), std::optional<std::wstring>()}) {
    ScopedVariable variable(L"ProgramData", data);
    EXPECT_EQ(platform::SystemDir(), expected);
  }
}

TEST_F(WindowsSystemTest, EnsureDirCreatesEveryMissingFolderAndNamesAFailure) {
  fs::path deep = root_ / L"\u65e5\u672c" / L"services";
  platform::EnsurePrivateDir(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  platform::EnsureDir(deep, 0750);  // there already: nothing to do

  fs::path file = root_ / L"a file";
  {
    std::FILE* f = _wfopen(file.c_str(), L"w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  try {
    platform::EnsurePrivateDir(file / L"below");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot create folder"), std::string::npos) << e.what();
  }
  // The account switch belongs to Linux: here it leaves the process as it is.
  platform::RunAsSystemDirOwner();
  EXPECT_STREQ(platform::ServiceAccount(), "LocalSystem");
}

TEST_F(WindowsSystemTest, SqliteFileNamedInUtf8IsCreatedWhereThePathSays) {
  fs::path folder = root_ / L"Gr\u00f6\u00dfe";
  platform::EnsurePrivateDir(folder);
  fs::path file = folder / L"DDBB-\u00e9.db";
  sqlite3* db = platform::sqlite::Open(file, true, true, 1000);
  platform::sqlite::Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  platform::sqlite::Close(db);
  EXPECT_TRUE(fs::exists(file));
  // No file under a name that took the text as a local code page would.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  sqlite3* again = platform::sqlite::Open(file, false, false, 1000);
  platform::sqlite::Statement count(again, "SELECT count(*) FROM t");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Int(0), 1);
  platform::sqlite::Close(again);
}

TEST(WindowsErrorMessageTest, SystemTextsWithoutTheLineBreak) {
  for (std::uint32_t code : {platform::kErrorAccessDenied, platform::kErrorServiceDoesNotExist,
                             platform::kErrorServiceExists, platform::kErrorServiceNotActive}) {
    SCOPED_TRACE(code);
    auto text = platform::WindowsErrorMessage(code);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text, "Error " + std::to_string(code) + ".");
    EXPECT_EQ(platform::ServiceError(code).what(), text);
  }
  EXPECT_EQ(platform::WindowsErrorMessage(0x2FFFFFFF), "Error 805306367.");
}

}  // namespace
