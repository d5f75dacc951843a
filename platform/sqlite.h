#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A prepared statement; values are always bound, never pasted into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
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
