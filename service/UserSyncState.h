#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace service {

// What the card synchronisation last found for a user who held the card: the
// listing's "last_modified", the plate text, the card number and the row's
// "card_count" (-1 when rows carry none). A user whose listing row still gives
// the same four, and does not show the card gone, is not read again until the
// next full check.
struct TUserSyncRecord {
  std::int64_t last_modified = 0;
  std::string plate;
  std::string card_number;
  std::int64_t card_count = -1;

  bool operator==(const TUserSyncRecord&) const = default;
};

// The records in DDBB.db (tables user_sync_state and user_sync_run), kept per
// Biostar2 server: a change of server forgets them all.
class TUserSyncStore {
 public:
  explicit TUserSyncStore(const std::string& db_file);
  ~TUserSyncStore();
  TUserSyncStore(const TUserSyncStore&) = delete;
  TUserSyncStore& operator=(const TUserSyncStore&) = delete;

  // Every record of `server`, by user id; empty for another server.
  std::unordered_map<std::string, TUserSyncRecord> Load(const std::string& server);
  // When the last full check of `server` began (Unix ms); none when never.
  std::optional<std::int64_t> LastFullCheckMs(const std::string& server);

  // One run's outcome, in one transaction: `held` replaces those users'
  // records, `forget` drops them. A completed full check (its start given)
  // replaces every record, so users gone from Biostar2 go from here too.
  void Save(const std::string& server,
            const std::vector<std::pair<std::string, TUserSyncRecord>>& held,
            const std::vector<std::string>& forget, std::optional<std::int64_t> full_check_ms);

 private:
  std::optional<std::string> Value(const std::string& name);
  void SetValue(const std::string& name, const std::string& value);

  sqlite3* db_ = nullptr;
};

}  // namespace service
