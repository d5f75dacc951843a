#include "common/DDBB.h"

#include <sqlite3.h>

#include <array>
#include <stdexcept>

#include "common/Crypt.h"
#include "platform/path_text.h"
#include "platform/sqlite.h"

namespace common {

TdmDDBB* dmDDBB = nullptr;

namespace {

// A brief lock held by the other program waits this long instead of failing.
constexpr int kBusyTimeoutMs = 5000;

constexpr std::array<const char*, 8> kCameraFields = {
    "comm_ip",  "rest_port",    "rest_username", "rest_password",
    "ftp_port", "ftp_username", "ftp_password",  "ftp_filename"};

}  // namespace

TdmDDBB::TdmDDBB() = default;

TdmDDBB::~TdmDDBB() {
  try {
    desconnectar();
  } catch (...) {
    // A destructor must not throw, and nothing is left to do about a failed close.
  }
}

sqlite3* TdmDDBB::Db() const {
  if (db_ == nullptr) throw std::runtime_error("Database not connected");
  return db_;
}

void TdmDDBB::connectar(const std::string& bbdd) {
  try {
    desconnectar();
    db_ = platform::sqlite::Open(platform::Utf8Path(bbdd), true, true, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  // Plain CREATE TABLE: on a file that has them they fail, which is ignored.
  ExecuteStatement(
      "CREATE TABLE whitelist (plate TEXT, user_id TEXT, PRIMARY KEY (plate, user_id));");
  ExecuteStatement(
      "CREATE TABLE whitelist_new (plate TEXT, user_id TEXT, PRIMARY KEY (plate, user_id));");
  ExecuteStatement(
      "CREATE TABLE cameras (id INTEGER PRIMARY KEY AUTOINCREMENT, comm_ip TEXT UNIQUE, "
      "rest_port TEXT, rest_username TEXT, rest_password TEXT, ftp_port TEXT, "
      "ftp_username TEXT, ftp_password TEXT, ftp_filename TEXT);");
}

void TdmDDBB::desconnectar() {
  sqlite3_finalize(add_new_);
  add_new_ = nullptr;
  if (db_ != nullptr) {
    if (InTransaction()) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    platform::sqlite::Close(db_);
    db_ = nullptr;
  }
}

void TdmDDBB::StartTransaction() { platform::sqlite::Exec(Db(), "BEGIN IMMEDIATE;"); }

void TdmDDBB::Commit() { platform::sqlite::Exec(Db(), "COMMIT;"); }

void TdmDDBB::Rollback() {
  if (InTransaction()) platform::sqlite::Exec(Db(), "ROLLBACK;");
}

bool TdmDDBB::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool TdmDDBB::ExecuteStatement(const std::string& sql) {
  try {
    platform::sqlite::Exec(Db(), sql);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TdmDDBB::ThereAreChanges() {
  try {
    platform::sqlite::Statement q(
        Db(),
        "select plate,user_id from whitelist a where not EXISTS (select 1 from whitelist_new b "
        "where a.plate=b.plate and a.user_id=b.user_id) union ALL select plate,user_id from "
        "whitelist_new a where not EXISTS (select 1 from whitelist b where a.plate=b.plate and "
        "a.user_id=b.user_id);");
    return q.Step();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

bool TdmDDBB::DeleteNew() { return ExecuteStatement("delete from whitelist_new;"); }

bool TdmDDBB::NewToDefault() {
  const char* const publish =
      "delete from whitelist;"
      "insert into whitelist(plate,user_id) select n.plate,n.user_id from whitelist_new n;"
      "delete from whitelist_new;";
  if (db_ == nullptr) return false;
  // Inside a caller's transaction a savepoint gives the same all-or-nothing.
  bool nested = InTransaction();
  if (!ExecuteStatement(nested ? "SAVEPOINT publish;" : "BEGIN IMMEDIATE;")) return false;
  if (ExecuteStatement(publish) && ExecuteStatement(nested ? "RELEASE publish;" : "COMMIT;")) {
    return true;
  }
  ExecuteStatement(nested ? "ROLLBACK TO publish; RELEASE publish;" : "ROLLBACK;");
  return false;
}

bool TdmDDBB::AddNewRecord(const std::string& plate, const std::string& user_id) {
  if (db_ == nullptr) return false;
  if (add_new_ == nullptr &&
      sqlite3_prepare_v2(db_, "insert or ignore into whitelist_new(plate,user_id) values(?1,?2);",
                         -1, &add_new_, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_reset(add_new_);
  sqlite3_bind_text(add_new_, 1, plate.data(), static_cast<int>(plate.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(add_new_, 2, user_id.data(), static_cast<int>(user_id.size()),
                    SQLITE_TRANSIENT);
  bool ok = sqlite3_step(add_new_) == SQLITE_DONE;
  sqlite3_reset(add_new_);
  return ok;
}

void TdmDDBB::GetWhiteList(std::vector<std::string>& wl) {
  try {
    platform::sqlite::Statement q(Db(), "select plate,user_id from whitelist;");
    while (q.Step()) wl.push_back(q.Text(0) + "," + q.Text(1));
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

std::optional<TCameraRecord> TdmDDBB::GetCamera(int id) {
  try {
    platform::sqlite::Statement q(
        Db(),
        "select id,comm_ip,rest_port,rest_username,rest_password,ftp_port,ftp_username,"
        "ftp_password,ftp_filename from cameras where id>=?1 order by id limit 1;");
    q.Bind(1, static_cast<std::int64_t>(id));
    if (!q.Step()) return std::nullopt;
    TCameraRecord c;
    c.id = static_cast<int>(q.Int(0));
    c.comm_ip = q.Text(1);
    c.rest_port = q.Text(2);
    c.rest_username = q.Text(3);
    c.rest_password = TCrypt::DecodeStored(q.Text(4));
    c.ftp_port = q.Text(5);
    c.ftp_username = q.Text(6);
    c.ftp_password = TCrypt::DecodeStored(q.Text(7));
    c.ftp_filename = q.Text(8);
    return c;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

bool TdmDDBB::AddCamera(int& id, const std::string& comm_ip, const std::string& rest_port,
                        const std::string& rest_username, const std::string& rest_password,
                        const std::string& ftp_port, const std::string& ftp_username,
                        const std::string& ftp_password, const std::string& ftp_filename) {
  bool ok = false;
  try {
    std::string rest_encoded = TCrypt::EncodeStored(rest_password);
    std::string ftp_encoded = TCrypt::EncodeStored(ftp_password);
    platform::sqlite::Statement insert(
        Db(),
        "insert into cameras(comm_ip,rest_port,rest_username,rest_password,ftp_port,"
        "ftp_username,ftp_password,ftp_filename) values(?1,?2,?3,?4,?5,?6,?7,?8);");
    insert.Bind(1, comm_ip).Bind(2, rest_port).Bind(3, rest_username).Bind(4, rest_encoded);
    insert.Bind(5, ftp_port).Bind(6, ftp_username).Bind(7, ftp_encoded).Bind(8, ftp_filename);
    insert.Run();
    ok = true;
  } catch (const std::exception&) {
    ok = false;
  }
  try {
    platform::sqlite::Statement q(Db(), "select max(id) as id from cameras;");
    if (q.Step() && !q.IsNull(0)) id = static_cast<int>(q.Int(0));
  } catch (const std::exception&) {
    return false;
  }
  return ok;
}

bool TdmDDBB::UpgradeCameraField(int id, const std::string& field, const std::string& value) {
  bool known = false;
  for (const char* f : kCameraFields) known = known || field == f;
  if (!known) return false;
  try {
    // `field` is one of the fixed column names above, never outside text.
    platform::sqlite::Statement update(Db(), "update cameras set " + field + "=?1 where id=?2;");
    update.Bind(1, value).Bind(2, static_cast<std::int64_t>(id)).Run();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TdmDDBB::CameraUpdateResult TdmDDBB::UpdateCameraField(int id, const std::string& field,
                                                       const std::string& value) {
  bool known = false;
  for (const char* f : kCameraFields) known = known || field == f;
  if (!known) return {CameraUpdate::Failed, "No camera field " + field};
  if (db_ == nullptr) return {CameraUpdate::Failed, "Database not connected"};
  const std::string sql = "update cameras set " + field + "=?1 where id=?2;";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, id);
    rc = sqlite3_step(stmt);
  }
  const int extended = sqlite3_extended_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) {
    return {sqlite3_changes(db_) > 0 ? CameraUpdate::Stored : CameraUpdate::Missing, {}};
  }
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
    return {CameraUpdate::Locked, message};
  }
  if (extended == SQLITE_CONSTRAINT_UNIQUE) return {CameraUpdate::Duplicate, message};
  return {CameraUpdate::Failed, message};
}

bool TdmDDBB::DeleteCamera(int id) {
  try {
    platform::sqlite::Statement del(Db(), "delete from cameras where id=?1;");
    del.Bind(1, static_cast<std::int64_t>(id)).Run();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace common
