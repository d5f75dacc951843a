#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_client/Kivra_API_CustomTypes.h"
#include "common/APIRegistry.h"
#include "common/Comuns.h"
#include "service/UserSyncState.h"

// What a run keeps of a listed user with a plate: what the selection and the
// user's step read, no more, so that the kept users stay near the size of
// their rows whatever else the rows hold.
struct TListedUser {
  std::string id, name;
  std::string plate_field, plate;  // the first plate field: its name and its value
  std::int64_t last_modified = 0;
  std::string card_number;       // the card derived for it
  std::int64_t card_count = -1;  // the row's "card_count"; -1 when it has none
  // What the row's "cards" say of the derived card: nothing when it has none.
  enum class TRowCard : char { Unknown, Shown, Missing };
  TRowCard row_card = TRowCard::Unknown;
  // The row carries no custom fields: the plate is in the user's own answer.
  bool fields_unread = false;

  // `user` read from a listing row (its cards, if any, kept).
  static TListedUser Of(const api_client::TUser& user, std::string card_number);
  // The user as the run's step takes it.
  api_client::TUser ToUser() const;
};

// Which users of a listing a synchronisation run reads, and how many at once.
struct TUserSelection {
  int parallel = 1;
  // Every user is read; false when unchanged users are left out.
  bool full_check = true;
  // Where users' records are kept; none when nothing is remembered (a dry run,
  // "sync-full-check-hours" = 0, or a database that cannot be opened).
  std::unique_ptr<TUserSyncStore> store;
  std::string server;
  std::int64_t start_ms = 0;
  // Indices into the listing, in its order, and what each one's row gives.
  std::vector<std::size_t> to_read;
  std::vector<TUserSyncRecord> records;
  // Remembered users the listing no longer holds.
  std::vector<std::string> gone;
  int skipped = 0;
  // Left unread although their rows cannot show whether they still hold their
  // card (rows without "cards" and "card_count"), with their rows' records.
  std::vector<std::pair<std::size_t, TUserSyncRecord>> unconfirmed;

  // Users of `unconfirmed` (in its order) read after all, in the listing's order.
  void ReadAfterAll(std::vector<std::pair<std::size_t, TUserSyncRecord>> users);
};

// Reads "kivra-api-parallel" and "sync-full-check-hours" and picks the users
// to read: all of them on a full check, else those with a plate whose row
// differs from their record (or that have none) or does not show their card,
// and every user without a plate (who costs no request). `log` gets a line
// when the records cannot be used.
TUserSelection SelectUsers(common::TAPIRegistry& reg, const std::vector<TListedUser>& users,
                           const std::string& db_file, const std::string& server,
                           std::int64_t now_ms, bool dry_run,
                           const std::function<void(const std::string&)>& log);

// Remembers the users read that hold their card and forgets the others, and
// those gone from the listing; `done` and `holds` are by position in `to_read`.
// A full check counts as done only when every user was read.
void SaveUserStates(TUserSelection& selection, const std::vector<TListedUser>& users,
                    const std::vector<char>& done, const std::vector<char>& holds,
                    const std::function<void(const std::string&)>& log);
