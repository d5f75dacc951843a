#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/registry_store_posix.h"
#include "temp_dir.h"

namespace {

using platform::RegistryError;
using platform::RegistryStore;
using platform::RegistryValue;
using platform::ValueType;

const std::string kTop = "HKLM\\SOFTWARE\\Limits";

std::string Deep(int levels, const std::string& name = "k") {
  std::string key = kTop;
  for (int i = 2; i < levels; ++i) key += "\\" + name;  // kTop's "Limits" is level 2
  return key;
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

kivra_test::RunResult Reg(std::vector<std::string> args) {
  args.insert(args.begin(), kivra_test::BinPath("reg"));
  return kivra_test::Run(args);
}

class RegistryLimitsTest : public ::testing::Test {
 protected:
  kivra_test::ScopedSystemDir system_dir_;
};

// The Windows limits, in characters (not bytes): refused past them with the
// Windows tool's errors, and nothing is written.
TEST_F(RegistryLimitsTest, NamesAndDepthWithinTheWindowsLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {"key name of 255 characters", {"add", kTop + "\\" + std::string(255, 'n'), "/f"}, ""},
      {"key name of 255 two-byte characters",
       {"add", kTop + "\\" + Repeat("\xC3\xA9", 255), "/f"},
       ""},
      {"key name of 256 characters",
       {"add", kTop + "\\" + std::string(256, 'n'), "/f"},
       "ERROR: Invalid key name.\n"},
      {"key 512 levels deep", {"add", Deep(512), "/f"}, ""},
      {"key 513 levels deep", {"add", Deep(513), "/f"}, "ERROR: Invalid key name.\n"},
      {"key 1,000 levels deep", {"add", Deep(1000), "/f"}, "ERROR: Invalid key name.\n"},
      {"value name of 16,383 characters",
       {"add", kTop, "/v", std::string(16383, 'v'), "/d", "x", "/f"},
       ""},
      {"value name of 16,384 characters",
       {"add", kTop, "/v", std::string(16384, 'v'), "/d", "x", "/f"},
       "ERROR: The parameter is incorrect.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reg(c.args);
    if (c.output.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_EQ(r.output, "The operation completed successfully.\n");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.output, c.output);
    }
  }
  RegistryStore store(RegistryStore::Mode::ReadOnly);
  EXPECT_FALSE(store.KeyExists(kTop + "\\" + std::string(256, 'n')));
  EXPECT_TRUE(store.KeyExists(Deep(512)));
  EXPECT_FALSE(store.KeyExists(Deep(513)));
  EXPECT_FALSE(store.GetValue(kTop, std::string(16384, 'v')).has_value());
}

// Each key is kept once by its own name: the deepest key with the longest
// names costs its names, not every ancestor's full path again.
TEST_F(RegistryLimitsTest, DeepKeyOfLongNamesCostsItsNamesOnce) {
  const std::string deepest = Deep(512, std::string(255, 'n'));
  ASSERT_EQ(Reg({"add", deepest, "/v", "at-the-bottom", "/d", "x", "/f"}).exit_code, 0);
  // Every ancestor's full path would be about 33 MB.
  EXPECT_LT(std::filesystem::file_size(RegistryStore::FilePath()), 1u << 20);

  // Walked without recursion, each key once, in order.
  auto query = Reg({"query", kTop, "/s"});
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_NE(query.output.find(platform::NormaliseKeyPath(deepest) +
                              "\n    at-the-bottom    REG_SZ    x\n"),
            std::string::npos);
  std::size_t keys = 0;
  for (std::size_t at = query.output.find("\nHKEY_"); at != std::string::npos;
       at = query.output.find("\nHKEY_", at + 1)) {
    ++keys;
  }
  EXPECT_EQ(keys, 511u) << "Limits and the 510 keys below it";

  ASSERT_EQ(Reg({"delete", kTop, "/f"}).exit_code, 0);
  RegistryStore store(RegistryStore::Mode::ReadOnly);
  EXPECT_FALSE(store.KeyExists(Deep(2)));
}

// A store written by the former format (every key under its full path) is
// moved to the current one at its first opening, read-only or not.
TEST_F(RegistryLimitsTest, StoreOfTheFormerFormatIsMovedAndReadsTheSame) {
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "opened to write" : "opened to read");
    kivra_test::ScopedSystemDir fresh;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(RegistryStore::FilePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db,
            "CREATE TABLE reg_keys(path TEXT PRIMARY KEY COLLATE NOCASE);"
            "CREATE TABLE reg_values(key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL "
            "COLLATE NOCASE, type INTEGER NOT NULL, data, PRIMARY KEY(key, name));"
            "INSERT INTO reg_keys VALUES('HKEY_LOCAL_MACHINE\\SYSTEM'),"
            "('HKEY_LOCAL_MACHINE\\SYSTEM\\Conf'),('HKEY_LOCAL_MACHINE\\SYSTEM\\Conf\\Sub_1'),"
            "('HKEY_LOCAL_MACHINE\\SYSTEM\\Conf\\Sub%2');"
            "INSERT INTO reg_values VALUES('HKEY_LOCAL_MACHINE\\SYSTEM\\Conf','zeta',1,'last'),"
            "('HKEY_LOCAL_MACHINE\\SYSTEM\\Conf','Alpha',4,7),"
            "('HKEY_LOCAL_MACHINE\\SYSTEM\\Conf\\Sub_1','v',1,'below');",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    RegistryStore store(writable ? RegistryStore::Mode::ReadWrite : RegistryStore::Mode::ReadOnly);
    EXPECT_TRUE(store.KeyExists("HKLM\\system\\CONF"));
    EXPECT_EQ(store.SubKeys("HKLM\\SYSTEM\\Conf"), (std::vector<std::string>{"Sub%2", "Sub_1"}));
    auto values = store.Values("HKLM\\SYSTEM\\Conf");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "zeta");
    EXPECT_EQ(values[0].text, "last");
    EXPECT_EQ(values[1].name, "Alpha");
    EXPECT_EQ(values[1].type, ValueType::DWord);
    EXPECT_EQ(values[1].dword, 7u);
    EXPECT_EQ(store.GetValue("HKLM\\SYSTEM\\Conf\\sub_1", "V")->text, "below");

    ASSERT_EQ(sqlite3_open(RegistryStore::FilePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'reg_%s';", -1, &q,
                       nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 0) << "the former tables are gone";
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

}  // namespace
