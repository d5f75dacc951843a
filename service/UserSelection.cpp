#include "service/UserSelection.h"

#include <algorithm>
#include <exception>

#include "service/LogText.h"
#include "service/ServiceCycles.h"

namespace {

int ReadIntegerOr(TAPIRegistry& reg, const char* name, int fallback) {
  try {
    return reg.ReadInteger(name);
  } catch (const std::exception&) {
    return fallback;
  }
}

constexpr std::int64_t kMsPerHour = 3'600'000;

}  // namespace

TListedUser TListedUser::Of(const api_client::TUser& user) {
  const api_client::TIdName* field = FirstPlateField(user);
  return {user.UserId(), user.Name(), field->Id(), field->Name(), user.LastModified()};
}

api_client::TUser TListedUser::ToUser() const {
  api_client::TUser user;
  user.SetUserId(id);
  user.SetName(name);
  user.SetLastModified(last_modified);
  api_client::TIdName& field = user.CampsAfegits.emplace_back();
  field.SetId(plate_field);
  field.SetName(plate);
  return user;
}

TUserSelection SelectUsers(TAPIRegistry& reg, const std::vector<TListedUser>& users,
                           const std::vector<std::pair<std::string, std::string>>& id_rules,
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
      row = {user.last_modified, user.plate, DigitsOfUserId(ApplyIdRules(user.id, id_rules))};
      auto it = known.find(user.id);
      // Without a "last_modified" a change cannot be seen: such a user is always read.
      bool unchanged =
          !s.full_check && row.last_modified != 0 && it != known.end() && it->second == row;
      if (it != known.end()) known.erase(it);
      if (unchanged) {
        ++s.skipped;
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
