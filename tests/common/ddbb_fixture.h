#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/DDBB.h"
#include "scratch_dir.h"

// A database file of its own for each test, and a second connection to it.
class DDBBTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.connectar(file_); }

  // A second connection, as the other program would hold.
  void Exec(const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(other);
  }
  std::vector<std::string> WhiteList() {
    std::vector<std::string> wl;
    db_.GetWhiteList(wl);
    std::sort(wl.begin(), wl.end());
    return wl;
  }
  void Publish(const std::vector<std::pair<std::string, std::string>>& pairs) {
    ASSERT_TRUE(db_.DeleteNew());
    for (const auto& [plate, card] : pairs) ASSERT_TRUE(db_.AddNewRecord(plate, card));
    ASSERT_TRUE(db_.NewToDefault());
  }
  int AddCamera(const std::string& ip) {
    int id = 0;
    EXPECT_TRUE(db_.AddCamera(id, ip, "80", "admin", "rest-pw", "21", "ftp", "ftp-pw", "wl.txt"));
    return id;
  }

  kivra_test::ScratchDir dir_;
  std::string file_ = (dir_.path() / "DDBB.db").string();
  common::TdmDDBB db_;
};
