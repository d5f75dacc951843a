#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "platform/registry_store_posix.h"
#include "registry_reading_rules.h"
#include "temp_dir.h"

namespace {

using platform::RegistryError;
using platform::RegistryStore;
using platform::TRegistry;

const std::string kKey = "\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF";
const std::string kFullKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF";

class RegistryTest : public ::testing::Test {
 protected:
  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(RegistryTest, ReadingRules) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kKey, true));
  kivra_test::ExpectReadingRules(reg);
}

TEST_F(RegistryTest, WriteReplacesWhateverTypeAndNamesIgnoreCase) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kKey, true));
  reg.WriteString("Wiegand_Format", "3");
  reg.WriteInteger("wiegand_format", 3);
  EXPECT_EQ(reg.ReadInteger("WIEGAND_FORMAT"), 3);
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Wiegand_Format"});

  reg.WriteInteger("flag", 2);
  EXPECT_TRUE(reg.ReadBool("flag"));

  TRegistry other;
  ASSERT_TRUE(other.OpenKey("\\system\\currentcontrolset\\services\\KIVRA_ORVANE_CONF", false));
  EXPECT_EQ(other.ReadInteger("wiegand_format"), 3);
}

TEST_F(RegistryTest, OpenWithoutCreateFailsOnMissingKeyAndCreateMakesParents) {
  TRegistry reg;
  EXPECT_FALSE(reg.OpenKey(kKey, false));
  ASSERT_TRUE(reg.OpenKey(kKey, true));
  RegistryStore store(RegistryStore::Mode::ReadOnly);
  EXPECT_TRUE(store.KeyExists("HKLM\\SYSTEM\\CurrentControlSet"));
  EXPECT_EQ(store.SubKeys("HKLM\\SYSTEM\\CurrentControlSet\\Services"),
            std::vector<std::string>{"Kivra_Orvane_CONF"});
}

TEST_F(RegistryTest, DeleteKeyRemovesSubkeysAndValuesButNotLookalikes) {
  RegistryStore store(RegistryStore::Mode::ReadWrite);
  store.CreateKey("HKLM\\A\\B\\C");
  store.CreateKey("HKLM\\A_x");
  store.SetValue("HKLM\\A\\B", {"v", platform::ValueType::String, "x", 0});
  store.SetValue("HKLM\\A_x", {"v", platform::ValueType::String, "kept", 0});
  EXPECT_TRUE(store.DeleteKey("HKLM\\a"));
  EXPECT_FALSE(store.KeyExists("HKLM\\A\\B\\C"));
  EXPECT_FALSE(store.GetValue("HKLM\\A\\B", "v"));
  EXPECT_EQ(store.GetValue("HKLM\\A_x", "v")->text, "kept");
  EXPECT_FALSE(store.DeleteKey("HKLM\\A"));
}

TEST_F(RegistryTest, StoreFileHasNoWorldAccess) {
  { RegistryStore store(RegistryStore::Mode::ReadWrite); }
  struct stat st {};
  ASSERT_EQ(stat(RegistryStore::FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceBothSucceed) {
  constexpr int kWrites = 150;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    if (children[p] == 0) {
      int code = 0;
      try {
        for (int i = 0; i < kWrites; ++i) {
          TRegistry reg;
          if (!reg.OpenKey(kKey, true)) _exit(2);
          reg.WriteInteger("p" + std::to_string(p) + "_" + std::to_string(i), i);
        }
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryStore store(RegistryStore::Mode::ReadOnly);
  EXPECT_EQ(store.Values(kFullKey).size(), 2u * kWrites);
}

TEST_F(RegistryTest, ProcessKilledMidWriteLeavesStoreWhole) {
  {
    RegistryStore store(RegistryStore::Mode::ReadWrite);
    store.CreateKey(kFullKey);
  }
  pid_t child = fork();
  if (child == 0) {
    RegistryStore store(RegistryStore::Mode::ReadWrite);
    for (std::uint32_t i = 0;; ++i) {
      store.SetValue(kFullKey, {"v" + std::to_string(i % 500), platform::ValueType::DWord, "", i});
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  RegistryStore store(RegistryStore::Mode::ReadWrite);
  EXPECT_FALSE(store.Values(kFullKey).empty());
  store.SetValue(kFullKey, {"after", platform::ValueType::String, "ok", 0});
  EXPECT_EQ(store.GetValue(kFullKey, "after")->text, "ok");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(RegistryStore::FilePath().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(RegistryTest, NoWriteAccessIsAnErrorAtOpeningForWriting) {
  { RegistryStore store(RegistryStore::Mode::ReadWrite); }
  chmod(system_dir_.path().c_str(), 0755);
  chmod(RegistryStore::FilePath().c_str(), 0644);
  pid_t child = fork();
  if (child == 0) {
    // An unprivileged user: root would write anyway.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      RegistryStore store(RegistryStore::Mode::ReadWrite);
      _exit(1);
    } catch (const RegistryError&) {
    }
    TRegistry reg;
    _exit(reg.OpenKey(kKey, true) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryTest, KeptConnectionSeesOtherProcessesAndAReplacedFile) {
  auto reg_tool = [](const std::string& data) {
    return kivra_test::Run({kivra_test::BinPath("reg"), "add", "HKLM" + kKey, "/v", "n", "/t",
                            "REG_DWORD", "/d", data, "/f"})
        .exit_code;
  };
  auto read = [] {
    TRegistry reg;
    return reg.OpenKey(kKey, false) ? reg.ReadInteger("n") : -1;
  };
  ASSERT_EQ(reg_tool("1"), 0);
  EXPECT_EQ(read(), 1);
  ASSERT_EQ(reg_tool("2"), 0);
  EXPECT_EQ(read(), 2) << "a change by another process is seen at the next read";

  std::filesystem::remove(RegistryStore::FilePath());
  ASSERT_EQ(reg_tool("3"), 0);
  EXPECT_EQ(read(), 3) << "a new store file is opened anew";
}

// The command-line tool, as administrators and scripts use it.
class RegToolTest : public RegistryTest {
 protected:
  kivra_test::RunResult Reg(std::vector<std::string> args) {
    args.insert(args.begin(), kivra_test::BinPath("reg"));
    return kivra_test::Run(args);
  }
  const std::string key_ = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF";
};

TEST_F(RegToolTest, AddQueryDelete) {
  auto add = Reg({"add", key_, "/v", "wiegand_format", "/t", "REG_DWORD", "/d", "3", "/f"});
  EXPECT_EQ(add.exit_code, 0);
  EXPECT_EQ(add.output, "The operation completed successfully.\n");

  auto query = Reg({"query", key_, "/v", "wiegand_format"});
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_NE(query.output.find(kFullKey + "\n    wiegand_format    REG_DWORD    0x3\n"),
            std::string::npos)
      << query.output;

  EXPECT_EQ(Reg({"delete", key_, "/v", "wiegand_format", "/f"}).exit_code, 0);
  auto gone = Reg({"query", key_, "/v", "wiegand_format"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.output,
            "ERROR: The system was unable to find the specified registry key or value.\n");
}

TEST_F(RegToolTest, TextStoredWhereIntegerIsReadIsATypeError) {
  ASSERT_EQ(
      Reg({"add", "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF",
           "/v", "wiegand_format", "/t", "REG_SZ", "/d", "3", "/f"})
          .exit_code,
      0);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kKey, false));
  try {
    reg.ReadInteger("wiegand_format");
    FAIL() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'wiegand_format'");
  }
}

TEST_F(RegToolTest, BadInputFailsWithErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"add", key_, "/v", "n", "/t", "REG_DWORD", "/d", "twelve", "/f"}, "ERROR: Invalid syntax."},
      {{"add", key_, "/v", "n", "/t", "REG_BINARY", "/d", "00", "/f"}, "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\X", "/v", "n", "/d", "1", "/f"}, "ERROR: Invalid key name."},
      {{"query", "HKLM\\Nothing\\Here"},
       "ERROR: The system was unable to find the specified registry key or value."},
      {{"frobnicate", key_}, "ERROR: Invalid syntax."},
  };
  for (const auto& c : cases) {
    auto r = Reg(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.first_line) << r.output;
  }
}

TEST_F(RegToolTest, DwordAcceptsHexAndQueryListsValuesAndSubkeys) {
  ASSERT_EQ(Reg({"add", key_, "/v", "mask", "/t", "REG_DWORD", "/d", "0xff", "/f"}).exit_code, 0);
  ASSERT_EQ(Reg({"add", key_ + "\\Sub", "/f"}).exit_code, 0);
  auto r = Reg({"query", key_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("    mask    REG_DWORD    0xff\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(kFullKey + "\\Sub\n"), std::string::npos) << r.output;
}

}  // namespace

namespace {

TEST_F(RegToolTest, QueryOfTheTreeWalksEveryKeyOnceDepthFirst) {
  // Lookalike names: "A B" and "A[" sort around "A\..." in a plain sort of the
  // paths, "a" differs only in case, "Ab" shares the prefix.
  for (const char* sub : {"A\\X\\Deep", "A B", "A[", "Ab", "A\\y", "b"}) {
    ASSERT_EQ(Reg({"add", key_ + "\\T\\" + sub, "/f"}).exit_code, 0) << sub;
  }
  ASSERT_EQ(Reg({"add", key_ + "\\T\\a\\X", "/v", "v", "/d", "one", "/f"}).exit_code, 0);
  ASSERT_EQ(Reg({"add", key_ + "\\T", "/v", "top", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code,
            0);
  // A key beside the tree, not in it.
  ASSERT_EQ(Reg({"add", key_ + "\\T2\\Beside", "/f"}).exit_code, 0);

  auto r = Reg({"query", key_ + "\\t", "/s"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string t = kFullKey + "\\t";
  EXPECT_EQ(r.output, "\n" + t + "\n    top    REG_DWORD    0x1\n" +  //
                          "\n" + t + "\\A\n" +                        //
                          "\n" + t + "\\A\\X\n    v    REG_SZ    one\n" + "\n" + t +
                          "\\A\\X\\Deep\n" +       //
                          "\n" + t + "\\A\\y\n" +  //
                          "\n" + t + "\\A B\n" +   //
                          "\n" + t + "\\A[\n" +    //
                          "\n" + t + "\\Ab\n" +    //
                          "\n" + t + "\\b\n\n");
}

TEST_F(RegToolTest, HelpGoesToStandardOutputAndSucceeds) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{"/?"}, "REG Operation [Parameter List]"},
      {{"--help"}, "REG Operation [Parameter List]"},
      {{"query", "/?"}, "REG QUERY KeyName [/v ValueName | /ve] [/s]"},
      {{"QUERY", "HKLM\\SYSTEM", "/?"}, "REG QUERY KeyName"},
      {{"add", "/?"}, "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/d Data] [/f]"},
      {{"delete", "-?"}, "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]"},
  };
  for (const auto& c : cases) {
    auto r = Reg(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
  }
  auto wrong = Reg({"add", key_, "/v"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.output, "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n");
}

TEST_F(RegToolTest, OverwriteOrDeleteWithoutConfirmationChangesNothingAndFails) {
  ASSERT_EQ(Reg({"add", key_, "/v", "kivra-userid", "/d", "admin", "/f"}).exit_code, 0);
  // Standard input is not a terminal here, as for a script.
  auto add = Reg({"add", key_, "/v", "kivra-userid", "/d", "intruder"});
  EXPECT_EQ(add.exit_code, 1) << add.output;
  EXPECT_NE(add.output.find("nothing was changed"), std::string::npos) << add.output;
  auto del = Reg({"delete", key_, "/v", "kivra-userid"});
  EXPECT_EQ(del.exit_code, 1) << del.output;
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kKey, false));
  EXPECT_EQ(reg.ReadString("kivra-userid"), "admin");

  // A new value needs no confirmation.
  EXPECT_EQ(Reg({"add", key_, "/v", "kivra-api-port", "/d", "443"}).exit_code, 0);
}

TEST_F(RegToolTest, UnreadableStoreIsAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run reg as another user";
  ASSERT_EQ(Reg({"add", key_, "/v", "kivra-userid", "/d", "admin", "/f"}).exit_code, 0);
  auto r = kivra_test::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            kivra_test::BinPath("reg"), "query", key_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "ERROR: Access is denied.") << r.output;
}

}  // namespace
