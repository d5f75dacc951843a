#include "common/DDBB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/Crypt.h"
#include "ddbb_fixture.h"

namespace {

TEST_F(DDBBTest, ReconnectKeepsData) {
  Publish({{"1234ABC", "65198"}});
  AddCamera("10.0.0.1");
  db_.connectar(file_);
  EXPECT_EQ(WhiteList(), std::vector<std::string>{"1234ABC,65198"});
  const std::optional<common::TCameraRecord> camera = db_.GetCamera(1);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->comm_ip, "10.0.0.1");
}

TEST_F(DDBBTest, ConnectToUnusablePathRaisesDatabaseMessage) {
  common::TdmDDBB other;
  EXPECT_THROW(other.connectar((dir_.path() / "no" / "such" / "DDBB.db").string()),
               std::runtime_error);
}

TEST_F(DDBBTest, AddNewRecordIsIdempotentAndStoresQuotesUnchanged) {
  EXPECT_TRUE(db_.AddNewRecord("1234ABC", "65198"));
  EXPECT_TRUE(db_.AddNewRecord("1234ABC", "65198"));
  EXPECT_TRUE(db_.AddNewRecord("O'R'); drop table whitelist;--", "1"));
  ASSERT_TRUE(db_.NewToDefault());
  EXPECT_EQ(WhiteList(),
            (std::vector<std::string>{"1234ABC,65198", "O'R'); drop table whitelist;--,1"}));
}

TEST_F(DDBBTest, ThereAreChangesInEitherDirection) {
  EXPECT_FALSE(db_.ThereAreChanges()) << "both empty";
  ASSERT_TRUE(db_.AddNewRecord("A", "1"));
  EXPECT_TRUE(db_.ThereAreChanges()) << "only in the collection";
  ASSERT_TRUE(db_.NewToDefault());
  EXPECT_TRUE(db_.ThereAreChanges()) << "collection empty, published not";
  ASSERT_TRUE(db_.AddNewRecord("A", "1"));
  EXPECT_FALSE(db_.ThereAreChanges()) << "same pairs";
  ASSERT_TRUE(db_.AddNewRecord("B", "2"));
  EXPECT_TRUE(db_.ThereAreChanges()) << "one more";
}

TEST_F(DDBBTest, NewToDefaultInterruptedLeavesPublishedWhitelist) {
  Publish({{"1111AAA", "1"}, {"2222BBB", "2"}});
  ASSERT_TRUE(db_.AddNewRecord("3333CCC", "3"));
  Exec(
      "CREATE TRIGGER fail_insert BEFORE INSERT ON whitelist "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_FALSE(db_.NewToDefault());
  EXPECT_EQ(WhiteList(), (std::vector<std::string>{"1111AAA,1", "2222BBB,2"}));
  EXPECT_TRUE(db_.ThereAreChanges()) << "the collection is kept for the next run";
}

TEST_F(DDBBTest, CollectionInOneTransactionKeepsEachOutcome) {
  Exec(
      "CREATE TRIGGER refuse_plate BEFORE INSERT ON whitelist_new WHEN NEW.plate = 'BAD' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  db_.StartTransaction();
  EXPECT_TRUE(db_.DeleteNew());
  EXPECT_TRUE(db_.AddNewRecord("A", "1"));
  EXPECT_FALSE(db_.AddNewRecord("BAD", "2"));
  EXPECT_TRUE(db_.AddNewRecord("C", "3"));
  db_.Commit();
  EXPECT_FALSE(db_.InTransaction());
  ASSERT_TRUE(db_.NewToDefault());
  EXPECT_EQ(WhiteList(), (std::vector<std::string>{"A,1", "C,3"}));
}

TEST_F(DDBBTest, CamerasWalkAndPasswordsAreStoredEncoded) {
  EXPECT_EQ(AddCamera("10.0.0.1"), 1);
  EXPECT_EQ(AddCamera("10.0.0.2"), 2);
  int id = 0;
  for (int i = 3; i <= 5; ++i) {
    ASSERT_TRUE(db_.AddCamera(id, "10.0.0." + std::to_string(i), "", "", "", "", "", "", ""));
  }
  ASSERT_TRUE(db_.DeleteCamera(3));
  ASSERT_TRUE(db_.DeleteCamera(4));

  std::optional<common::TCameraRecord> camera = db_.GetCamera(3);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->id, 5);
  EXPECT_EQ(camera->comm_ip, "10.0.0.5");
  EXPECT_FALSE(db_.GetCamera(6).has_value());

  camera = db_.GetCamera(1);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->rest_password, "rest-pw");
  EXPECT_EQ(camera->ftp_password, "ftp-pw");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(raw, "select ftp_password from cameras where id=1", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(raw);
  EXPECT_NE(stored, "ftp-pw");
  EXPECT_EQ(common::TCrypt::DecodePWDEx(stored, common::TCrypt::SecurityKey()), "ftp-pw");
}

TEST_F(DDBBTest, CameraEditsAndRefusals) {
  int first = AddCamera("10.0.0.1");
  AddCamera("10.0.0.2");
  int id = 0;
  EXPECT_FALSE(db_.AddCamera(id, "10.0.0.1", "", "", "", "", "", "", "")) << "same address";
  EXPECT_EQ(id, 2) << "largest existing id";

  EXPECT_TRUE(db_.UpgradeCameraField(first, "ftp_filename", "new'name.txt"));
  EXPECT_FALSE(db_.UpgradeCameraField(first, "id", "9"));
  EXPECT_FALSE(db_.UpgradeCameraField(first, "ftp_filename=1;--", "x"));
  EXPECT_FALSE(db_.UpgradeCameraField(first, "comm_ip", "10.0.0.2")) << "unique address";
  EXPECT_TRUE(db_.UpgradeCameraField(99, "comm_ip", "10.9.9.9")) << "missing camera";

  const std::optional<common::TCameraRecord> camera = db_.GetCamera(first);
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(camera->ftp_filename, "new'name.txt");
  EXPECT_EQ(camera->comm_ip, "10.0.0.1");
}

}  // namespace
