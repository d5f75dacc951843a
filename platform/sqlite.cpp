#include "platform/sqlite.h"

#include <system_error>

#include "platform/output_file.h"

namespace platform::sqlite {

std::string LastError(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

sqlite3* Open(const std::filesystem::path& file, bool writable, bool create, int busy_timeout_ms) {
  // Made here with owner-only rights; SQLite gives its journal the same rights.
  if (create) {
    if (std::error_code error = CreateOwnerOnlyFile(file)) {
      throw Error("unable to open database file " + file.string() + ": " + error.message());
    }
  }
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  flags |= SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  // SQLite takes UTF-8 names on every system; on Linux these are the path's own bytes.
  auto name = file.u8string();
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = LastError(db);
    sqlite3_close(db);
    throw Error(message);
  }
  if (writable && sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    throw Error("attempt to write a readonly database");
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

void Close(sqlite3* db) noexcept { sqlite3_close_v2(db); }

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : LastError(db);
    sqlite3_free(err);
    throw Error(message);
  }
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw Error(LastError(db));
  }
}

Statement::Statement(sqlite3* db, std::string_view sql, StatementCache* cache) : db_(db) {
  if (cache != nullptr) stmt_ = cache->Take(db, sql);
  if (stmt_ != nullptr) {
    // Set only for a borrowed statement, since the destructor goes by it. With no cache, or with
    // the same SQL already in use, a private statement is prepared below.
    cache_ = cache;
    return;
  }
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw Error(LastError(db));
  }
}

Statement::~Statement() {
  if (cache_ != nullptr) {
    cache_->Give(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

sqlite3_stmt* StatementCache::Take(sqlite3* db, std::string_view sql) {
  if (db != db_) {
    Clear();
    db_ = db;
  }
  Kept& k = kept_[std::string(sql)];
  if (k.in_use) return nullptr;
  // A failed prepare leaves an entry without a statement, so the next Take for this SQL tries
  // again.
  if (k.stmt == nullptr &&
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &k.stmt, nullptr) != SQLITE_OK) {
    k.stmt = nullptr;
    throw Error(LastError(db));
  }
  k.in_use = true;
  return k.stmt;
}

void StatementCache::Give(sqlite3_stmt* stmt) noexcept {
  // The reset also ends any unfinished read, which would otherwise keep its lock on the database
  // while the statement lies idle.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, k] : kept_) {
    if (k.stmt == stmt) k.in_use = false;
  }
}

void StatementCache::Clear() noexcept {
  for (auto& [sql, k] : kept_) sqlite3_finalize(k.stmt);
  kept_.clear();
  db_ = nullptr;
}

Statement& Statement::Bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw Error(LastError(db_));
  }
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t number) {
  if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) throw Error(LastError(db_));
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw Error(LastError(db_));
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(LastError(db_));
}

void Statement::Run() {
  while (Step()) {
  }
}

// Bindings go too, so every parameter is NULL until bound again.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::Text(int column) const {
  // The text is fetched before its length because the conversion to text can change the byte
  // count. NULL gives an empty string; IsNull tells the two apart, and must be asked before this
  // conversion.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

int Statement::Type(int column) const { return sqlite3_column_type(stmt_, column); }

// IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and not
// halfway through the work.
Transaction::Transaction(sqlite3* db) : db_(db) { Exec(db_, "BEGIN IMMEDIATE;"); }

Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  Exec(db_, "COMMIT;");
  // Reached only if COMMIT succeeded; after a failure the destructor still rolls back.
  done_ = true;
}

}  // namespace platform::sqlite
