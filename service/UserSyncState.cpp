#include "service/UserSyncState.h"

#include "platform/path_text.h"
#include "platform/sqlite.h"

namespace service {

namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

TUserSyncStore::TUserSyncStore(const std::string& db_file) {
  db_ = platform::sqlite::Open(platform::Utf8Path(db_file), true, true, kBusyTimeoutMs);
  try {
    platform::sqlite::Exec(
        db_,
        "CREATE TABLE IF NOT EXISTS user_sync_state (user_id TEXT PRIMARY KEY, "
        "last_modified INTEGER NOT NULL, plate TEXT NOT NULL, card_number TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS user_sync_run (name TEXT PRIMARY KEY, value TEXT NOT NULL);");
    // Records kept by an older service get no card count (-1): a row that
    // gives one has that user read once more.
    bool has_card_count = false;
    {
      platform::sqlite::Statement columns(db_, "pragma table_info(user_sync_state);");
      while (columns.Step()) has_card_count = has_card_count || columns.Text(1) == "card_count";
    }
    if (!has_card_count) {
      platform::sqlite::Exec(
          db_, "ALTER TABLE user_sync_state ADD COLUMN card_count INTEGER NOT NULL DEFAULT -1;");
    }
  } catch (...) {
    platform::sqlite::Close(db_);
    throw;
  }
}

TUserSyncStore::~TUserSyncStore() { platform::sqlite::Close(db_); }

std::optional<std::string> TUserSyncStore::Value(const std::string& name) {
  platform::sqlite::Statement q(db_, "select value from user_sync_run where name=?;");
  q.Bind(1, name);
  if (!q.Step()) return std::nullopt;
  return q.Text(0);
}

void TUserSyncStore::SetValue(const std::string& name, const std::string& value) {
  platform::sqlite::Statement q(db_,
                                "insert or replace into user_sync_run (name,value) values (?,?);");
  q.Bind(1, name).Bind(2, value);
  q.Run();
}

std::unordered_map<std::string, TUserSyncRecord> TUserSyncStore::Load(const std::string& server) {
  std::unordered_map<std::string, TUserSyncRecord> records;
  if (Value("server") != server) return records;
  platform::sqlite::Statement q(
      db_, "select user_id,last_modified,plate,card_number,card_count from user_sync_state;");
  while (q.Step()) {
    records.emplace(q.Text(0), TUserSyncRecord{q.Int(1), q.Text(2), q.Text(3), q.Int(4)});
  }
  return records;
}

std::optional<std::int64_t> TUserSyncStore::LastFullCheckMs(const std::string& server) {
  if (Value("server") != server) return std::nullopt;
  auto text = Value("full_check_ms");
  if (!text) return std::nullopt;
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void TUserSyncStore::Save(const std::string& server,
                          const std::vector<std::pair<std::string, TUserSyncRecord>>& held,
                          const std::vector<std::string>& forget,
                          std::optional<std::int64_t> full_check_ms) {
  platform::sqlite::Transaction transaction(db_);
  if (Value("server") != server) {
    // Records of another server say nothing about this one's users.
    platform::sqlite::Exec(db_, "delete from user_sync_state; delete from user_sync_run;");
    SetValue("server", server);
  }
  if (full_check_ms) platform::sqlite::Exec(db_, "delete from user_sync_state;");
  {
    platform::sqlite::Statement q(db_,
                                  "insert or replace into user_sync_state "
                                  "(user_id,last_modified,plate,card_number,card_count) "
                                  "values (?,?,?,?,?);");
    for (const auto& [id, r] : held) {
      q.Reset();
      q.Bind(1, id).Bind(2, r.last_modified).Bind(3, r.plate).Bind(4, r.card_number);
      q.Bind(5, r.card_count);
      q.Run();
    }
  }
  {
    platform::sqlite::Statement q(db_, "delete from user_sync_state where user_id=?;");
    for (const auto& id : forget) {
      q.Reset();
      q.Bind(1, id);
      q.Run();
    }
  }
  if (full_check_ms) SetValue("full_check_ms", std::to_string(*full_check_ms));
  transaction.Commit();
}

}  // namespace service
