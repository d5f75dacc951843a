#include "service/CardSync.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/cancellation.h"
#include "service/LogText.h"
#include "service/OrderedWork.h"
#include "service/UserSelection.h"
#include "service/WhiteListFormat.h"
#include "service/WhiteListPublication.h"

using api_client::JsonBuilder;
using api_client::JsonValue;
using api_client::TResponse;
using api_client::TUser;

namespace service {

std::string CardPiece(const std::string& id) {
  JsonBuilder b;
  b.StartObject().Key("id").String(id).EndObject();
  return b.str();
}

void TCardList::Add(const std::string& piece) {
  text_ += piece;
  if (++cards_ == kCardsInLogLine) cut_ = text_.size();
}

std::string TCardList::ForLog() const {
  if (cards_ <= kCardsInLogLine) return text_;
  return text_.substr(0, cut_) + "... (" + std::to_string(cards_ - kCardsInLogLine) +
         " more cards)";
}

const char* const kRowsWithoutFieldsLine =
    "Biostar2's user listing carries no custom fields: each user is read for its plate";

bool RowsLackCustomFields(std::int64_t rows, std::int64_t rows_with_fields) {
  // One row alone may be a user without fields; several rows without any are the server's way.
  return rows >= 2 && rows_with_fields == 0;
}

const api_client::TIdName* FirstPlateField(const TUser& user) {
  for (const auto& field : user.CampsAfegits) {
    if (common::IsPlateField(field.Id())) return &field;
  }
  return nullptr;
}

api_client::TUserLoad PlateUserLoad() {
  api_client::TUserLoad what;
  what.cards = false;
  what.keep_field = [](const TUser& user, const std::string& name) {
    return user.CampsAfegits.empty() && common::IsPlateField(name);
  };
  return what;
}

api_client::TUserLoad ListedUserLoad() {
  api_client::TUserLoad what = PlateUserLoad();
  what.cards = true;
  what.details = false;
  return what;
}

void ApplyUsersMax(api_client::TDM_KivraAPI& api, common::TAPIRegistry& reg) {
  api.SetUsersMax(reg.ValueExists("users-max") ? reg.ReadInteger("users-max")
                                               : api_client::kDefaultUsersMax);
  int page_size = -1;
  try {
    if (reg.ValueExists(TCardSync::kPageSizeKey)) {
      page_size = reg.ReadInteger(TCardSync::kPageSizeKey);
    }
  } catch (const std::exception&) {
    // Not a number: the default, never a listing without pages.
  }
  api.SetUsersPageSize(page_size < 0 ? api_client::kDefaultUsersPageSize : page_size);
}

// One run's counts and outcome, as the run goes.
struct TCardSync::TRun {
  int number = 0;
  TSyncReport report;
  int errors = 0;
  int ok = 0;
  // Some user was looked at: the publication is asked for.
  bool processed = false;
  std::atomic<std::size_t> looked_at{0};
  const char* ended_by = nullptr;    // the request that ended the run between users
  std::int64_t rows_with_cards = 0;  // listing rows that show their cards or their count
  // By position in the selection's `to_read`.
  std::vector<TUserOutcome> outcomes;
  std::vector<char> done;
  std::vector<char> holds;

  void PlateLess() {
    processed = true;
    ++looked_at;
  }
};

// What SyncSelectedUsers works on.
struct TCardSync::TSelectedUsers {
  api_client::TDM_KivraAPI& api;
  const TSyncSettings& settings;
  TResponse& response;
  const std::vector<TListedUser>& users;
  const TUserSelection& selection;
  const std::function<bool()>& hold;
};

TCardSync::TCardSync(TCycleSite& site, TStatusReport& status, TPublishFlag& publish)
    : site_(site), status_(status), publish_(publish) {}

void TCardSync::Run(const std::function<bool()>& hold) { RunOn(site_.Api(), hold); }

TSyncSettings TCardSync::ReadSyncSettings(common::TAPIRegistry& reg) const {
  TSyncSettings settings;
  settings.id_rules = site_.Comuns().IdRules();
  try {
    settings.wiegand_format = reg.ReadInteger("wiegand_format");
  } catch (const std::exception& e) {
    // Missing or not a number: each user that needs a card fails with this.
    settings.wiegand_error = e.what();
  }
  return settings;
}

TCardSync::TUserOutcome TCardSync::SyncUser(api_client::TDM_KivraAPI& api,
                                            const TSyncSettings& settings, TResponse& response,
                                            const TUser& user, const JsonValue* user_answer,
                                            const TUserOutput& output) {
  const LogFunction& out = output.log != nullptr ? *output.log : site_.Log();
  TSyncReport* report = output.report;
  const TUserOutput to_out{report, &out};
  try {
    const auto* plate = FirstPlateField(user);
    if (plate == nullptr || plate->Name().empty()) return TUserOutcome::NoPlate;
    std::string number =
        common::DigitsOfUserId(common::ApplyIdRules(user.UserId(), settings.id_rules));
    TCardList card_list;
    bool refused = false;
    try {
      if (user_answer == nullptr) {
        TUser fetched;
        api_client::TUserLoad nothing;
        nothing.cards = false;
        nothing.keep_field = [](const TUser&, const std::string&) { return false; };
        user_answer = api.getUser(response, fetched, user.UserId(), nothing);
      }
      // The cards are walked in the answer: a user's thousands of cards cost
      // the assignment body, not a record each.
      bool holds_card = false;
      for (const api_client::JsonMember& m : user_answer->Members()) {
        if (m.name != "User" || holds_card) continue;
        api_client::ForEachUserCard(m.value, [&](const api_client::TCard& card) {
          if (holds_card) return;
          card_list.AddHeld(card.Id());
          if (card.CardId() == number) holds_card = true;
        });
      }
      if (holds_card) return TUserOutcome::Done;
      std::vector<std::string> left_out;
      const std::string plates = PlatesForLog(plate->Name(), left_out);
      out("User: " + LogText(user.UserId()) + " / " + LogText(user.Name()) + " / " +
          LogText(plates) + " / Card NOT exists");
      if (!left_out.empty()) out(LeftOutPlatesLine(user.UserId(), left_out));
      if (!settings.wiegand_format) throw std::runtime_error(settings.wiegand_error);
      int wiegand_format = *settings.wiegand_format;
      if (TPlan* plan = site_.Plan(); plan != nullptr) {
        plan->cards.push_back({user.UserId(), user.Name(), plates, number});
        return TUserOutcome::Done;
      }
      const JsonValue* answer =
          api.postCard(response, 1, 10, number, std::to_string(wiegand_format));
      if (response.ok) {
        if (report != nullptr) ++report->created;
        out("User " + LogText(user.UserId()) + " -> New Plate-Card: " + number);
      } else if (AssignExistingCard(api, response, user, number, card_list, to_out)) {
        return response.ok ? TUserOutcome::Done : TUserOutcome::Failed;
      } else {
        out("ERROR User " + LogText(user.UserId()) + " on \"postCard\" -> Id." + number + ": " +
            LogText(response.message));
      }
      try {
        const JsonValue* new_id =
            answer != nullptr ? answer->FindValue("CardCollection.rows[0].id") : nullptr;
        if (new_id == nullptr) throw std::runtime_error("no new card");
        card_list.AddNew(new_id->Text());
        api.putUser(response, user.UserId(), "{\"User\": {\"cards\":[" + card_list.Text() + "]}}");
        if (response.ok) {
          if (report != nullptr) ++report->assigned;
          out("User " + LogText(user.UserId()) + " -> Assigned Card: " + number + " [" +
              LogText(card_list.ForLog()) + "]");
        } else {
          // The user still lacks its card: a failure, whatever the line before it says.
          refused = true;
          if (report != nullptr) {
            ++report->refused;
            report->last_error =
                "User " + user.UserId() + " on \"putUser\" -> " + number + ": " + response.message;
          }
          out("ERROR User " + LogText(user.UserId()) + " on \"putUser\" -> " + number + " [" +
              LogText(card_list.ForLog()) + "]: " + LogText(response.message));
        }
      } catch (const std::exception&) {
        throw std::runtime_error("On NOT Card Exists -> " + card_list.ForLog() +
                                 " not assigned: " + response.message);
      }
    } catch (const api_client::SessionEndedError&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error("\"User-Cards: " + std::string(e.what()));
    }
    if (refused) return TUserOutcome::Failed;
    return TUserOutcome::Done;
  } catch (const api_client::SessionEndedError&) {
    throw;  // no user's fault: the run ends with one line
  } catch (const std::exception& e) {
    // A request the stop cut short is no failure of the user's: the next run looks again.
    platform::Cancellation::ThrowIfRequested();
    if (report != nullptr) report->last_error = "User " + user.UserId() + " -> " + e.what();
    out("ERROR User " + LogText(user.UserId()) + " -> " + LogText(e.what()));
    return TUserOutcome::Failed;
  }
}

TCardSync::TUserOutcome TCardSync::SyncUnlistedFields(api_client::TDM_KivraAPI& api,
                                                      const TSyncSettings& settings,
                                                      TResponse& response,
                                                      const std::string& user_id,
                                                      const TUserOutput& out) {
  TUser user;
  const JsonValue* answer = nullptr;
  try {
    answer = api.getUser(response, user, user_id, PlateUserLoad());
    if (!response.ok) throw std::runtime_error(response.message);
  } catch (const std::exception& e) {
    platform::Cancellation::ThrowIfRequested();
    out.report->last_error = "User " + user_id + " -> " + e.what();
    (*out.log)("ERROR User " + LogText(user_id) + " -> \"User-Cards: " + LogText(e.what()));
    return TUserOutcome::Failed;
  }
  return SyncUser(api, settings, response, user, answer, out);
}

void TCardSync::ConfirmCardsHeld(api_client::TDM_KivraAPI& api,
                                 const std::vector<TListedUser>& users, TUserSelection& selection) {
  constexpr std::int32_t kCardsPage = 1000;
  // By card number, the users left unread that should hold that card.
  std::unordered_map<std::string, std::vector<std::size_t>> wanted;
  for (std::size_t k = 0; k < selection.unconfirmed.size(); ++k) {
    wanted[selection.unconfirmed[k].second.card_number].push_back(k);
  }
  std::vector<char> confirmed(selection.unconfirmed.size(), 0);
  TResponse response;
  std::string failure;
  try {
    api.getCardsEach(response, kCardsPage, [&](const api_client::TCard& card) {
      auto it = wanted.find(card.CardId());
      if (it == wanted.end()) return;
      for (std::size_t k : it->second) {
        const std::string& id = users[selection.unconfirmed[k].first].id;
        // A row that names no holder but says the card is assigned is taken at its word.
        if (card.UserId() == id || (card.UserId().empty() && card.IsAssigned())) confirmed[k] = 1;
      }
    });
    if (!response.ok) failure = response.message;
  } catch (const std::exception& e) {
    platform::Cancellation::ThrowIfRequested();
    failure = e.what();
  }
  if (!failure.empty()) {
    site_.Log()("Card listing not read (" + LogText(failure) + "): the users left unread are read");
    std::fill(confirmed.begin(), confirmed.end(), 0);
  }
  std::vector<std::pair<std::size_t, TUserSyncRecord>> to_read;
  for (std::size_t k = 0; k < selection.unconfirmed.size(); ++k) {
    if (!confirmed[k]) to_read.push_back(std::move(selection.unconfirmed[k]));
  }
  selection.unconfirmed.clear();
  selection.ReadAfterAll(std::move(to_read));
}

void TCardSync::SyncSelectedUsers(const TSelectedUsers& request, TRun& run) {
  const TUserSelection& selection = request.selection;
  const std::size_t count = selection.to_read.size();
  run.outcomes.assign(count, TUserOutcome::NoPlate);
  run.done.assign(count, 0);
  run.holds.assign(count, 0);
  // One client per worker, all on this run's session; worker 0 is the run's own.
  const int workers = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(selection.parallel), std::max<std::size_t>(count, 1)));
  std::vector<std::unique_ptr<api_client::TDM_KivraAPI>> extra_clients;
  std::vector<api_client::TDM_KivraAPI*> clients{&request.api};
  std::vector<TResponse> extra_responses(static_cast<std::size_t>(workers));
  std::vector<TResponse*> responses{&request.response};
  for (int w = 1; w < workers; ++w) {
    extra_clients.push_back(request.api.Connection());
    clients.push_back(extra_clients.back().get());
    responses.push_back(&extra_responses[static_cast<std::size_t>(w)]);
  }
  std::mutex report_mutex;
  std::atomic<bool> holding{false};
  RunInOrder(
      count, workers,
      [&](int w, std::size_t k, const TItemLog& log) {
        if (platform::Cancellation::Requested()) throw platform::CancelledError();
        {
          // A pause ends the run between users: no user starts after it.
          std::lock_guard lock(report_mutex);
          if (!holding && request.hold && request.hold()) holding = true;
        }
        if (holding) return;
        const auto slot = static_cast<std::size_t>(w);
        TSyncReport mine;
        const TUserOutput out{&mine, &log};
        const TListedUser& listed = request.users[selection.to_read[k]];
        if (listed.fields_unread) {
          run.outcomes[k] = SyncUnlistedFields(*clients[slot], request.settings, *responses[slot],
                                               listed.id, out);
        } else {
          run.outcomes[k] = SyncUser(*clients[slot], request.settings, *responses[slot],
                                     listed.ToUser(), nullptr, out);
        }
        // Held: found, or created and assigned (not a refused assignment).
        run.holds[k] = run.outcomes[k] == TUserOutcome::Done && mine.assigned >= mine.created &&
                       mine.refused == 0;
        run.done[k] = 1;
        ++run.looked_at;
        std::lock_guard lock(report_mutex);
        run.report.created += mine.created;
        run.report.assigned += mine.assigned;
        run.report.refused += mine.refused;
        if (!mine.last_error.empty()) run.report.last_error = mine.last_error;
      },
      site_.Log());
  if (holding) run.ended_by = "Pause requested";
}

std::vector<TListedUser> TCardSync::ListUsers(api_client::TDM_KivraAPI& api, TResponse& response,
                                              const TSyncSettings& settings, TRun& run) {
  std::vector<api_client::TUnreadableUser> unreadable;
  // What the run works on: the listed users with a plate, as little of each
  // as the step needs. A user without one costs no request, unless no row
  // so far carries custom fields: then its plate may be in its own answer.
  std::vector<TListedUser> users;
  std::vector<TListedUser> without_fields;
  std::int64_t rows = 0, rows_with_fields = 0;
  api.getUsersParamsEach(
      response, "", ListedUserLoad(),
      [&](const TUser& user) {
        if (platform::Cancellation::Requested()) throw platform::CancelledError();
        ++rows;
        if (user.HasCustomFields()) ++rows_with_fields;
        if (user.HasCards() || user.HasCardCount()) ++run.rows_with_cards;
        if (rows_with_fields > 0 && !without_fields.empty()) {
          // The rows do carry custom fields: the users kept so far have none.
          for (std::size_t i = 0; i < without_fields.size(); ++i) run.PlateLess();
          without_fields.clear();
        }
        const auto* plate = FirstPlateField(user);
        if (plate == nullptr || plate->Name().empty()) {
          // A row without an id names no user to read.
          if (rows_with_fields > 0 || user.UserId().empty()) {
            run.PlateLess();
          } else {
            without_fields.push_back(TListedUser::Of(user, ""));
            without_fields.back().fields_unread = true;
          }
          return;
        }
        users.push_back(TListedUser::Of(
            user, common::DigitsOfUserId(common::ApplyIdRules(user.UserId(), settings.id_rules))));
      },
      &unreadable);
  run.report.users = static_cast<int>(api.ListedUsers());
  for (const auto& bad : unreadable) {
    ++run.errors;
    run.report.last_error = "User " + bad.UserId + " -> " + bad.Error;
    site_.Log()("ERROR User " + LogText(bad.UserId) + " -> " + LogText(bad.Error));
  }
  const bool no_fields = RowsLackCustomFields(rows, rows_with_fields);
  site_.TellRowsWithoutFields(no_fields);
  if (no_fields) return without_fields;
  for (std::size_t i = 0; i < without_fields.size(); ++i) run.PlateLess();
  return users;
}

bool TCardSync::RunOn(api_client::TDM_KivraAPI& api, const std::function<bool()>& hold) {
  std::lock_guard cards(cards_);
  const auto began = site_.Clock().Steady();
  ++runs_in_hand_;
  struct InHand {
    std::atomic<int>& n;
    ~InHand() { --n; }
  } in_hand{runs_in_hand_};
  TRun run;
  run.number = ++runs_;
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  const std::string end_line = "END refresh-whitelist: (" + std::to_string(run.number) + ")";
  const LogFunction& log = site_.Log();
  run.report.ran = true;
  run.report.start_ms = UnixMs(site_.Clock().Now());
  try {
    TBiostarLogin login = ReadBiostarLogin(*reg);
    std::string problem = BiostarLoginProblem(login);
    if (!problem.empty()) {
      log(problem);
      ThrowLoginProblem(login);
    }
    auto session = api.LockSession();
    TResponse response;
    ConfigureClient(api, login, *reg);
    site_.LoginReported(api, response, login, status_);
    TSessionHold held_session(site_.Sessions(), api);
    const int renewals = api.SessionRenewals();
    log("START refresh-whitelist: (" + std::to_string(run.number) + ")");
    const TSyncSettings settings = ReadSyncSettings(*reg);
    std::vector<TListedUser> users = ListUsers(api, response, settings, run);

    TUserSelection selection = SelectUsers(
        *reg, users,
        {site_.DatabaseFile(), login.url, UnixMs(site_.Clock().Now()), site_.Plan() != nullptr},
        log);
    if (!selection.unconfirmed.empty()) {
      TellOnce(told_rows_without_cards_, run.rows_with_cards == 0,
               "Biostar2's user listing shows neither the users' cards nor their "
               "count: users left unread are checked against the card listing",
               log);
      ConfirmCardsHeld(api, users, selection);
    }
    SyncSelectedUsers({api, settings, response, users, selection, hold}, run);
    run.looked_at += static_cast<std::size_t>(selection.skipped);
    // Left unread, so not known to be fine: counted apart from OK.
    run.report.skipped = selection.skipped;
    if (selection.skipped > 0) run.processed = true;
    int ok = 0;
    for (std::size_t k = 0; k < run.outcomes.size(); ++k) {
      if (!run.done[k]) continue;
      switch (run.outcomes[k]) {
        case TUserOutcome::Done:
          ++ok;
          run.processed = true;
          break;
        case TUserOutcome::NoPlate:
          run.processed = true;
          break;
        case TUserOutcome::Failed:
          ++run.errors;
          break;
      }
    }
    SaveUserStates(selection, users, run.done, run.holds, log);
    run.ok = ok;
    if (api.SessionRenewals() > renewals) {
      log("Biostar2 ended the session (\"Login required\"): logged in again and went on");
    }

    held_session.Close(response);
    if (run.ended_by == nullptr) {
      if (!response.ok) throw std::runtime_error("Error Logout");
      if (selection.skipped > 0) {
        log("Unchanged Users -> NOT read=" + std::to_string(selection.skipped));
      }
      log("Modified Users -> OK=" + std::to_string(ok) + " / ERRORS=" + std::to_string(run.errors));
      log(end_line);
    }
  } catch (const std::exception& e) {
    if (platform::Cancellation::Requested()) {
      run.ended_by = "Stop requested";
    } else {
      run.report.failed = true;
      run.report.last_error = e.what();
      log("--> ERROR: TimerRefreshWhitelist: " + LogText(e.what()));
      log(end_line);
    }
  }
  if (run.ended_by != nullptr) {
    // One line for the run, not one error per user that was left.
    run.report.stopped = true;
    run.report.users = static_cast<int>(api.ListedUsers());
    log(std::string(run.ended_by) + ": run (" + std::to_string(run.number) + ") ended after " +
        std::to_string(run.looked_at.load()) + " of " + std::to_string(run.report.users) +
        " users");
    log(end_line);
  }
  Finish(run, began);
  return !run.report.failed;
}

void TCardSync::Finish(TRun& run, TClock::steady_point began) {
  run.report.errors = run.errors;
  run.report.ok = run.ok;
  publish_.Set(run.processed);
  last_run_failed_ = run.report.failed;
  if (!run.report.failed && !run.report.stopped) {
    std::lock_guard lock(run_mutex_);
    complete_run_ = true;
    last_complete_start_ = began;
  }
  run.report.end_ms = UnixMs(site_.Clock().Now());
  status_.SetSync(run.report);
  site_.WriteStatus(status_);
}

}  // namespace service
