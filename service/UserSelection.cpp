#include "service/UserSelection.h"

#include <algorithm>
#include <exception>

#include "service/LogText.h"
#include "service/ServiceCycles.h"

namespace {

int ReadIntegerOr(common::TAPIRegistry& reg, const char* name, int fallback) {
  try {
    return reg.ReadInteger(name);
  } catch (const std::exception&) {
    return fallback;
  }
}

constexpr std::int64_t kMsPerHour = 3'600'000;

}  // namespace

TListedUser TListedUser::Of(const api_client::TUser& user, std::string card_number) {
  TListedUser listed;
  listed.id = user.UserId();
  listed.name = user.Name();
  if (const api_client::TIdName* field = FirstPlateField(user)) {
    listed.plate_field = field->Id();
    listed.plate = field->Name();
  }
  listed.last_modified = user.LastModified();
  if (user.HasCardCount()) listed.card_count = user.CardCount();
  if (user.HasCards()) {
    listed.row_card =
        std::any_of(user.Cards.begin(), user.Cards.end(),
                    [&](const api_client::TCard& c) { return c.CardId() == card_number; })
            ? TRowCard::Shown
            : TRowCard::Missing;
  }
  listed.card_number = std::move(card_number);
  return listed;
}

api_client::TUser TListedUser::ToUser() const {
  api_client::TUser user;
  user.SetUserId(id);
  user.SetName(name);
  user.SetLastModified(last_modified);
  if (!plate_field.empty()) {
    api_client::TIdName& field = user.CampsAfegits.emplace_back();
    field.SetId(plate_field);
    field.SetName(plate);
  }
  return user;
}

void TUserSelection::ReadAfterAll(std::vector<std::pair<std::size_t, TUserSyncRecord>> users) {
  // One merge of two lists in listing order, however many there are.
  std::vector<std::size_t> merged_read;
  std::vector<TUserSyncRecord> merged_records;
  merged_read.reserve(to_read.size() + users.size());
  merged_records.reserve(to_read.size() + users.size());
  std::size_t a = 0, b = 0;
  while (a < to_read.size() || b < users.size()) {
    if (b == users.size() || (a < to_read.size() && to_read[a] < users[b].first)) {
      merged_read.push_back(to_read[a]);
      merged_records.push_back(std::move(records[a++]));
    } else {
      merged_read.push_back(users[b].first);
      merged_records.push_back(std::move(users[b++].second));
    }
  }
  to_read = std::move(merged_read);
  records = std::move(merged_records);
  skipped -= static_cast<int>(users.size());
}

TUserSelection SelectUsers(common::TAPIRegistry& reg, const std::vector<TListedUser>& users,
                           const std::string& db_file, const std::string& server,
                           std::int64_t now_ms, bool dry_run,
                           const std::function<void(const std::string&)>& log) {
  TUserSelection s;
  s.server = server;
  s.start_ms = now_ms;
  // A dry run prints its plan in the order a run would make its requests.
  s.parallel = dry_run ? 1
                       : std::clamp(ReadIntegerOr(reg, TKivraCycles::kParallelKey,
                                                  TKivraCycles::kParallelDefault),
                                    1, TKivraCycles::kParallelMaximum);
  int hours = ReadIntegerOr(reg, TKivraCycles::kFullCheckKey, TKivraCycles::kFullCheckDefaultHours);
  if (hours < 0) hours = TKivraCycles::kFullCheckDefaultHours;

  std::unordered_map<std::string, TUserSyncRecord> known;
  if (!dry_run && hours > 0) {
    try {
      s.store = std::make_unique<TUserSyncStore>(db_file);
      auto last = s.store->LastFullCheckMs(server);
      // A clock set back makes a check due rather than putting it off.
      s.full_check = !last || now_ms < *last || now_ms - *last >= hours * kMsPerHour;
      if (!s.full_check) known = s.store->Load(server);
    } catch (const std::exception& e) {
      s.store.reset();
      s.full_check = true;
      log("Users' sync state not available, every user is read: " + LogText(e.what()));
    }
  }

  s.to_read.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    const TListedUser& user = users[i];
    TUserSyncRecord row;
    if (s.store && !user.plate.empty()) {
      row = {user.last_modified, user.plate, user.card_number, user.card_count};
      auto it = known.find(user.id);
      // Without a "last_modified" a change cannot be seen: such a user is always read.
      // A card can go without the user changing (deleted on the card side, a
      // server restored from a backup): a row that shows the cards, or their
      // count, must show the card still there.
      bool unchanged = !s.full_check && row.last_modified != 0 && it != known.end() &&
                       it->second == row && row.card_count != 0 &&
                       user.row_card != TListedUser::TRowCard::Missing;
      if (it != known.end()) known.erase(it);
      if (unchanged) {
        ++s.skipped;
        if (row.card_count < 0 && user.row_card == TListedUser::TRowCard::Unknown) {
          s.unconfirmed.emplace_back(i, std::move(row));
        }
        continue;
      }
    }
    s.to_read.push_back(i);
    s.records.push_back(std::move(row));
  }
  // Left: users gone from the listing, or whose plate field was emptied.
  for (auto& [id, record] : known) s.gone.push_back(id);
  return s;
}

void SaveUserStates(TUserSelection& selection, const std::vector<TListedUser>& users,
                    const std::vector<char>& done, const std::vector<char>& holds,
                    const std::function<void(const std::string&)>& log) {
  if (!selection.store) return;
  std::vector<std::pair<std::string, TUserSyncRecord>> held;
  std::vector<std::string> forget = selection.gone;
  bool complete = true;
  for (std::size_t k = 0; k < selection.to_read.size(); ++k) {
    const std::string& id = users[selection.to_read[k]].id;
    if (!done[k]) {
      complete = false;
    } else if (selection.records[k].plate.empty()) {
      // No plate: nothing to remember, and no request to save.
    } else if (holds[k]) {
      held.emplace_back(id, selection.records[k]);
    } else {
      forget.push_back(id);
    }
  }
  std::optional<std::int64_t> full_check;
  if (selection.full_check && complete) full_check = selection.start_ms;
  try {
    selection.store->Save(selection.server, held, forget, full_check);
  } catch (const std::exception& e) {
    // The next run reads these users again: nothing is lost but requests.
    log("Users' sync state not saved: " + LogText(e.what()));
  }
}
