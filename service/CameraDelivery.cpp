#include "service/CameraDelivery.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "common/DDBB.h"
#include "platform/path_text.h"
#include "platform/sqlite.h"

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("Cannot compute a digest");
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

TCameraDeliveryState ReadState(platform::sqlite::Statement& q) {
  TCameraDeliveryState s;
  s.camera_id = static_cast<int>(q.Int(0));
  s.comm_ip = q.Text(1);
  s.fingerprint = q.Text(2);
  s.digest = q.Text(3);
  s.last_attempt_ms = q.Int(4);
  s.last_success_ms = q.Int(5);
  s.failures = static_cast<int>(q.Int(6));
  s.last_error = q.Text(7);
  s.ftp_direct = q.Int(8) != 0;
  s.ftp_active = q.Int(9) != 0;
  s.ftp_no_size = q.Int(10) != 0;
  return s;
}

constexpr const char* kStateColumns =
    "select camera_id,comm_ip,fingerprint,digest,last_attempt_ms,last_success_ms,failures,"
    "last_error,ftp_direct,ftp_active,ftp_no_size from camera_delivery";

// Columns added after the table's first version, created where they are missing.
void AddColumn(sqlite3* db, const char* column) {
  platform::sqlite::Statement q(db,
                                "select 1 from pragma_table_info('camera_delivery') where name=?;");
  q.Bind(1, std::string_view(column));
  if (q.Step()) return;
  platform::sqlite::Exec(db, std::string("ALTER TABLE camera_delivery ADD COLUMN ") + column +
                                 " INTEGER NOT NULL DEFAULT 0;");
}

}  // namespace

std::string TCameraAccess::Fingerprint() const {
  // Each field with its length, so that no two different rows give one text.
  std::string text;
  for (const std::string* f : {&comm_ip, &rest_port, &rest_username, &rest_password, &ftp_port,
                               &ftp_username, &ftp_password, &ftp_filename}) {
    text += std::to_string(f->size()) + ":" + *f + ";";
  }
  return Sha256Hex(text);
}

std::string ListDigest(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& line : list) text += line + "\r\n";
  return Sha256Hex(text);
}

std::chrono::milliseconds RetryDelay(int failures) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::int64_t seconds = 10;
  for (int i = 1; i < failures && seconds < 300; ++i) seconds *= 2;
  return std::chrono::seconds(std::min<std::int64_t>(seconds, 300));
}

TDeliveryStore::TDeliveryStore(const std::string& db_file) {
  db_ = platform::sqlite::Open(platform::Utf8Path(db_file), true, true, kBusyTimeoutMs);
  try {
    platform::sqlite::Exec(
        db_,
        "CREATE TABLE IF NOT EXISTS camera_delivery (camera_id INTEGER PRIMARY KEY, "
        "comm_ip TEXT NOT NULL DEFAULT '', fingerprint TEXT NOT NULL DEFAULT '', "
        "digest TEXT NOT NULL DEFAULT '', last_attempt_ms INTEGER NOT NULL DEFAULT 0, "
        "last_success_ms INTEGER NOT NULL DEFAULT 0, failures INTEGER NOT NULL DEFAULT 0, "
        "last_error TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE IF NOT EXISTS whitelist_publication (id INTEGER PRIMARY KEY CHECK (id = 1), "
        "digest TEXT NOT NULL, plates INTEGER NOT NULL, time_ms INTEGER NOT NULL, "
        "dated_copy TEXT NOT NULL);");
    AddColumn(db_, "ftp_direct");
    AddColumn(db_, "ftp_active");
    AddColumn(db_, "ftp_no_size");
  } catch (...) {
    platform::sqlite::Close(db_);
    throw;
  }
}

TDeliveryStore::~TDeliveryStore() { platform::sqlite::Close(db_); }

std::optional<TCameraDeliveryState> TDeliveryStore::Camera(int camera_id) {
  platform::sqlite::Statement q(db_, std::string(kStateColumns) + " where camera_id=?;");
  q.Bind(1, static_cast<std::int64_t>(camera_id));
  if (!q.Step()) return std::nullopt;
  return ReadState(q);
}

std::vector<TCameraDeliveryState> TDeliveryStore::Cameras() {
  platform::sqlite::Statement q(db_, std::string(kStateColumns) + " order by camera_id;");
  std::vector<TCameraDeliveryState> all;
  while (q.Step()) all.push_back(ReadState(q));
  return all;
}

void TDeliveryStore::Save(const TCameraDeliveryState& s) {
  platform::sqlite::Statement q(
      db_,
      "insert or replace into camera_delivery (camera_id,comm_ip,fingerprint,digest,"
      "last_attempt_ms,last_success_ms,failures,last_error,ftp_direct,ftp_active,ftp_no_size) "
      "values (?,?,?,?,?,?,?,?,?,?,?);");
  q.Bind(1, static_cast<std::int64_t>(s.camera_id))
      .Bind(2, s.comm_ip)
      .Bind(3, s.fingerprint)
      .Bind(4, s.digest)
      .Bind(5, s.last_attempt_ms)
      .Bind(6, s.last_success_ms)
      .Bind(7, static_cast<std::int64_t>(s.failures))
      .Bind(8, s.last_error)
      .Bind(9, static_cast<std::int64_t>(s.ftp_direct))
      .Bind(10, static_cast<std::int64_t>(s.ftp_active))
      .Bind(11, static_cast<std::int64_t>(s.ftp_no_size));
  q.Run();
}

std::optional<TPublicationRecord> TDeliveryStore::Publication() {
  platform::sqlite::Statement q(
      db_, "select digest,plates,time_ms,dated_copy from whitelist_publication where id=1;");
  if (!q.Step()) return std::nullopt;
  return TPublicationRecord{q.Text(0), static_cast<int>(q.Int(1)), q.Int(2), q.Text(3)};
}

void TDeliveryStore::SavePublication(const TPublicationRecord& r) {
  platform::sqlite::Statement q(
      db_,
      "insert or replace into whitelist_publication (id,digest,plates,time_ms,dated_copy) "
      "values (1,?,?,?,?);");
  q.Bind(1, r.digest)
      .Bind(2, static_cast<std::int64_t>(r.plates))
      .Bind(3, r.time_ms)
      .Bind(4, r.dated_copy);
  q.Run();
}

int TDeliveryStore::PublishedCount() {
  platform::sqlite::Statement q(db_, "select count(*) from whitelist;");
  return q.Step() ? static_cast<int>(q.Int(0)) : 0;
}

int TDeliveryStore::RemovedCount() {
  platform::sqlite::Statement q(
      db_,
      "select count(*) from whitelist a where not exists (select 1 from whitelist_new b "
      "where a.plate=b.plate and a.user_id=b.user_id);");
  return q.Step() ? static_cast<int>(q.Int(0)) : 0;
}

std::string TDeliveryStore::CollectedDigest() {
  platform::sqlite::Statement q(db_, "select plate,user_id from whitelist_new order by 1,2;");
  std::vector<std::string> rows;
  while (q.Step()) rows.push_back(q.Text(0) + "," + q.Text(1));
  return ListDigest(rows);
}

std::vector<TCameraAccess> CameraRows(common::TdmDDBB& db) {
  std::vector<TCameraAccess> rows;
  for (int id = 1;; ++id) {
    std::optional<common::TCameraRecord> row = db.GetCamera(id);
    if (!row || row->comm_ip.empty()) break;
    id = row->id;
    rows.push_back(TCameraAccess{std::move(*row)});
  }
  return rows;
}
