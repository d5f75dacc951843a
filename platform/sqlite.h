#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::sqlite {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens (and with create, makes) a database file readable by its owner only.
// busy_timeout_ms lets a brief lock held by another process wait instead of failing.
sqlite3* Open(const std::filesystem::path& file, bool writable, bool create, int busy_timeout_ms);
void Close(sqlite3* db) noexcept;

// Runs SQL text that takes no parameters (may hold several statements).
void Exec(sqlite3* db, const std::string& sql);

// Statements of one connection kept prepared, for SQL that runs again and
// again (preparing costs more than a read by key). Cleared before the
// connection closes.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement for `sql`, prepared on first use; nullptr while it is in use.
  sqlite3_stmt* Take(sqlite3* db, std::string_view sql);
  // Back for the next use, reset and without bindings.
  void Give(sqlite3_stmt* stmt) noexcept;
  void Clear() noexcept;

 private:
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Kept> kept_;
};

// A prepared statement; values are always bound, never pasted into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // Uses the cache's statement for `sql` when there is one free.
  Statement(sqlite3* db, std::string_view sql, StatementCache* cache);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t number);
  Statement& BindNull(int index);

  // Steps once: true when a row is ready, false when done. Throws on error.
  bool Step();
  // Steps to the end, for statements that return no rows.
  void Run();
  void Reset();

  bool IsNull(int column) const;
  std::string Text(int column) const;
  std::int64_t Int(int column) const;
  int Type(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // set when stmt_ is the cache's
};

// BEGIN IMMEDIATE on construction; rolls back unless Commit() was called.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

std::string LastError(sqlite3* db);

}  // namespace platform::sqlite
