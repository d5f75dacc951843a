#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "platform/cancellation.h"
#include "platform/text.h"
#include "service/LogText.h"
#include "service/OrderedWork.h"
#include "service/ServiceCycles.h"
#include "service/UserSelection.h"
#include "service/WhiteListFormat.h"

using api_client::JsonBuilder;
using api_client::JsonValue;
using api_client::TResponse;
using api_client::TUser;

// One element of the "cards" array in a user update: for id 57, an object whose "id" is the string
// "57". Callers put the commas between elements themselves.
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

TKivraCycles::TKivraCycles(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns,
                           common::TdmDDBB& ddbb, LogFunction log, std::shared_ptr<TClock> clock)
    : Sessions([this](const std::string& line) { log_(line); }),
      Status(UnixMs(clock->Now())),
      api_(api),
      comuns_(comuns),
      ddbb_(ddbb),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

TBiostarLogin ReadBiostarLogin(common::TAPIRegistry& reg) {
  return {reg.ReadString("kivra-api-url"), reg.ReadString("kivra-userid"),
          common::TCrypt::DecodeStored(reg.ReadString("kivra-password")),
          reg.ReadString("kivra-api-proxy"), reg.ReadString("kivra-api-ca-file")};
}

// Returns the first problem found, or an empty text when the login can be tried. The address is
// checked first, so a wrong address hides an empty user or password.
std::string BiostarLoginProblem(const TBiostarLogin& login) {
  if (login.url.empty()) return "Configuration: \"kivra-api-url\" is missing or empty";
  std::string lower = platform::AsciiLower(login.url);
  std::size_t scheme = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  if (scheme == 0 || login.url.size() == scheme || login.url[scheme] == '/') {
    return "Configuration: \"kivra-api-url\" is not an http or https address";
  }
  if (login.userid.empty()) return "Configuration: \"kivra-userid\" is missing or empty";
  if (login.password.empty()) return "Configuration: \"kivra-password\" is missing or empty";
  return "";
}

// Does nothing for a usable login. The two kinds of error are told apart by the key name inside
// the problem text, so the address messages of BiostarLoginProblem must keep naming
// "kivra-api-url".
void ThrowLoginProblem(const TBiostarLogin& login) {
  std::string problem = BiostarLoginProblem(login);
  if (problem.empty()) return;
  // What the login would have ended in: a malformed address, or a refusal.
  if (problem.find("kivra-api-url") != std::string::npos) {
    throw std::runtime_error("URL using bad/illegal format or missing URL");
  }
  throw std::runtime_error("Invalid Login");
}

const api_client::TIdName* FirstPlateField(const TUser& user) {
  for (const auto& field : user.CampsAfegits) {
    if (common::IsPlateField(field.Id())) return &field;
  }
  return nullptr;
}

void TKivraCycles::TimerRefreshWhiteList(const std::function<bool()>& hold) {
  RefreshRun(api_, hold);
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

void TKivraCycles::TellListingShape(std::atomic<bool>& told, bool lacking,
                                    const std::string& line) {
  if (told.exchange(lacking) || !lacking) return;
  log_(line);
}

void ApplyUsersMax(api_client::TDM_KivraAPI& api, common::TAPIRegistry& reg) {
  api.SetUsersMax(reg.ValueExists("users-max") ? reg.ReadInteger("users-max")
                                               : api_client::kDefaultUsersMax);
  int page_size = -1;
  try {
    if (reg.ValueExists(TKivraCycles::kPageSizeKey)) {
      page_size = reg.ReadInteger(TKivraCycles::kPageSizeKey);
    }
  } catch (const std::exception&) {
    // Not a number: the default, never a listing without pages.
  }
  api.SetUsersPageSize(page_size < 0 ? api_client::kDefaultUsersPageSize : page_size);
}

void TKivraCycles::LoginReported(api_client::TDM_KivraAPI& api, TResponse& response,
                                 const TBiostarLogin& login) {
  try {
    Sessions.Open(api, response, login);
  } catch (const std::exception& e) {
    if (Plan == nullptr) Events.BiostarOutcome(login.url, e.what());
    throw;
  }
  if (Plan == nullptr) Events.BiostarOutcome(login.url, "");
  Status.SetTrustProblem(Sessions.PinnedCertificateProblem());
}

TSyncSettings TKivraCycles::ReadSyncSettings(common::TAPIRegistry& reg) const {
  TSyncSettings settings;
  settings.id_rules = comuns_.IdRules();
  try {
    settings.wiegand_format = reg.ReadInteger("wiegand_format");
  } catch (const std::exception& e) {
    // Missing or not a number: each user that needs a card fails with this.
    settings.wiegand_error = e.what();
  }
  return settings;
}

TKivraCycles::TUserOutcome TKivraCycles::SyncUser(api_client::TDM_KivraAPI& api,
                                                  const TSyncSettings& settings,
                                                  TResponse& response, const TUser& user,
                                                  const JsonValue* user_answer, TSyncReport* report,
                                                  const LogFunction& log) {
  const LogFunction& out = log ? log : log_;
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
      if (Plan != nullptr) {
        Plan->cards.push_back({user.UserId(), user.Name(), plates, number});
        return TUserOutcome::Done;
      }
      const JsonValue* answer =
          api.postCard(response, 1, 10, number, std::to_string(wiegand_format));
      if (response.ok) {
        if (report != nullptr) ++report->created;
        out("User " + LogText(user.UserId()) + " -> New Plate-Card: " + number);
      } else if (AssignExistingCard(api, response, user, number, card_list, report, out)) {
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

TKivraCycles::TUserOutcome TKivraCycles::SyncUnlistedFields(
    api_client::TDM_KivraAPI& api, const TSyncSettings& settings, TResponse& response,
    const std::string& user_id, TSyncReport& report, const LogFunction& log) {
  TUser user;
  const JsonValue* answer = nullptr;
  try {
    answer = api.getUser(response, user, user_id, PlateUserLoad());
    if (!response.ok) throw std::runtime_error(response.message);
  } catch (const std::exception& e) {
    platform::Cancellation::ThrowIfRequested();
    report.last_error = "User " + user_id + " -> " + e.what();
    log("ERROR User " + LogText(user_id) + " -> \"User-Cards: " + LogText(e.what()));
    return TUserOutcome::Failed;
  }
  return SyncUser(api, settings, response, user, answer, &report, log);
}

void TKivraCycles::ConfirmCardsHeld(api_client::TDM_KivraAPI& api,
                                    const std::vector<TListedUser>& users,
                                    TUserSelection& selection) {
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
    log_("Card listing not read (" + LogText(failure) + "): the users left unread are read");
    std::fill(confirmed.begin(), confirmed.end(), 0);
  }
  std::vector<std::pair<std::size_t, TUserSyncRecord>> to_read;
  for (std::size_t k = 0; k < selection.unconfirmed.size(); ++k) {
    if (!confirmed[k]) to_read.push_back(std::move(selection.unconfirmed[k]));
  }
  selection.unconfirmed.clear();
  selection.ReadAfterAll(std::move(to_read));
}

void TKivraCycles::SyncSelectedUsers(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                                     TResponse& response, const std::vector<TListedUser>& users,
                                     const TUserSelection& selection,
                                     std::vector<TUserOutcome>& outcomes, std::vector<char>& done,
                                     std::vector<char>& holds, TSyncReport& report,
                                     const std::function<bool()>& hold,
                                     std::atomic<std::size_t>& looked_at, bool& held) {
  // One client per worker, all on this run's session; worker 0 is the run's own.
  const int workers =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(selection.parallel),
                                             std::max<std::size_t>(selection.to_read.size(), 1)));
  std::vector<std::unique_ptr<api_client::TDM_KivraAPI>> extra_clients;
  std::vector<api_client::TDM_KivraAPI*> clients{&api};
  std::vector<TResponse> extra_responses(static_cast<std::size_t>(workers));
  std::vector<TResponse*> responses{&response};
  for (int w = 1; w < workers; ++w) {
    extra_clients.push_back(api.Connection());
    clients.push_back(extra_clients.back().get());
    responses.push_back(&extra_responses[static_cast<std::size_t>(w)]);
  }
  std::mutex report_mutex;
  std::atomic<bool> holding{false};
  RunInOrder(
      selection.to_read.size(), workers,
      [&](int w, std::size_t k, const TItemLog& log) {
        if (platform::Cancellation::Requested()) throw platform::CancelledError();
        {
          // A pause ends the run between users: no user starts after it.
          std::lock_guard lock(report_mutex);
          if (!holding && hold && hold()) holding = true;
        }
        if (holding) return;
        const auto slot = static_cast<std::size_t>(w);
        TSyncReport mine;
        const TListedUser& listed = users[selection.to_read[k]];
        if (listed.fields_unread) {
          outcomes[k] =
              SyncUnlistedFields(*clients[slot], settings, *responses[slot], listed.id, mine, log);
        } else {
          outcomes[k] = SyncUser(*clients[slot], settings, *responses[slot], listed.ToUser(),
                                 nullptr, &mine, log);
        }
        // Held: found, or created and assigned (not a refused assignment).
        holds[k] =
            outcomes[k] == TUserOutcome::Done && mine.assigned >= mine.created && mine.refused == 0;
        done[k] = 1;
        ++looked_at;
        std::lock_guard lock(report_mutex);
        report.created += mine.created;
        report.assigned += mine.assigned;
        report.refused += mine.refused;
        if (!mine.last_error.empty()) report.last_error = mine.last_error;
      },
      log_);
  held = holding;
}

bool TKivraCycles::RefreshRun(api_client::TDM_KivraAPI& api, const std::function<bool()>& hold) {
  std::lock_guard cards(SyncMutex);
  const auto began = clock_->Steady();
  ++runs_in_hand_;
  struct InHand {
    std::atomic<int>& n;
    ~InHand() { --n; }
  } in_hand{runs_in_hand_};
  int run = ++RefreshRunCount;
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  const std::string end_line = "END refresh-whitelist: (" + std::to_string(run) + ")";
  bool processed = false;
  TSyncReport report;
  report.ran = true;
  report.start_ms = UnixMs(clock_->Now());
  int errors = 0;
  int ok_count = 0;
  std::atomic<std::size_t> looked_at{0};
  const char* ended_by = nullptr;  // the request that ended the run between users
  try {
    TBiostarLogin login = ReadBiostarLogin(*reg);
    std::string problem = BiostarLoginProblem(login);
    if (!problem.empty()) {
      log_(problem);
      ThrowLoginProblem(login);
    }
    auto session = api.LockSession();
    TResponse response;
    ConfigureClient(api, login, *reg);
    LoginReported(api, response, login);
    TSessionHold held_session(Sessions, api);
    const int renewals = api.SessionRenewals();
    log_("START refresh-whitelist: (" + std::to_string(run) + ")");
    int ok = 0;
    std::vector<api_client::TUnreadableUser> unreadable;
    const TSyncSettings settings = ReadSyncSettings(*reg);
    const auto& id_rules = settings.id_rules;
    // What the run works on: the listed users with a plate, as little of each
    // as the step needs. A user without one costs no request, unless no row
    // so far carries custom fields: then its plate may be in its own answer.
    std::vector<TListedUser> users;
    std::vector<TListedUser> without_fields;
    std::int64_t rows = 0, rows_with_fields = 0, rows_with_cards = 0;
    auto plate_less = [&] {
      processed = true;
      ++looked_at;
    };
    api.getUsersParamsEach(
        response, "", ListedUserLoad(),
        [&](const TUser& user) {
          if (platform::Cancellation::Requested()) throw platform::CancelledError();
          ++rows;
          if (user.HasCustomFields()) ++rows_with_fields;
          if (user.HasCards() || user.HasCardCount()) ++rows_with_cards;
          if (rows_with_fields > 0 && !without_fields.empty()) {
            // The rows do carry custom fields: the users kept so far have none.
            for (std::size_t i = 0; i < without_fields.size(); ++i) plate_less();
            without_fields.clear();
          }
          const auto* plate = FirstPlateField(user);
          if (plate == nullptr || plate->Name().empty()) {
            // A row without an id names no user to read.
            if (rows_with_fields > 0 || user.UserId().empty()) {
              plate_less();
            } else {
              without_fields.push_back(TListedUser::Of(user, ""));
              without_fields.back().fields_unread = true;
            }
            return;
          }
          users.push_back(TListedUser::Of(
              user, common::DigitsOfUserId(common::ApplyIdRules(user.UserId(), id_rules))));
        },
        &unreadable);
    report.users = static_cast<int>(api.ListedUsers());
    for (const auto& bad : unreadable) {
      ++errors;
      report.last_error = "User " + bad.UserId + " -> " + bad.Error;
      log_("ERROR User " + LogText(bad.UserId) + " -> " + LogText(bad.Error));
    }
    const bool no_fields = RowsLackCustomFields(rows, rows_with_fields);
    TellListingShape(told_rows_without_fields_, no_fields, kRowsWithoutFieldsLine);
    if (no_fields) {
      users = std::move(without_fields);
    } else {
      for (std::size_t i = 0; i < without_fields.size(); ++i) plate_less();
    }
    without_fields = {};

    TUserSelection selection = SelectUsers(*reg, users, pathServei + "DDBB.db", login.url,
                                           UnixMs(clock_->Now()), Plan != nullptr, log_);
    if (!selection.unconfirmed.empty()) {
      TellListingShape(told_rows_without_cards_, rows_with_cards == 0,
                       "Biostar2's user listing shows neither the users' cards nor their "
                       "count: users left unread are checked against the card listing");
      ConfirmCardsHeld(api, users, selection);
    }
    std::vector<TUserOutcome> outcomes(selection.to_read.size());
    std::vector<char> done(selection.to_read.size(), 0);
    std::vector<char> holds(selection.to_read.size(), 0);
    bool held = false;
    SyncSelectedUsers(api, settings, response, users, selection, outcomes, done, holds, report,
                      hold, looked_at, held);
    if (held) ended_by = "Pause requested";
    looked_at += static_cast<std::size_t>(selection.skipped);
    // Left unread, so not known to be fine: counted apart from OK.
    report.skipped = selection.skipped;
    if (selection.skipped > 0) processed = true;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      if (!done[k]) continue;
      switch (outcomes[k]) {
        case TUserOutcome::Done:
          ++ok;
          processed = true;
          break;
        case TUserOutcome::NoPlate:
          processed = true;
          break;
        case TUserOutcome::Failed:
          ++errors;
          break;
      }
    }
    SaveUserStates(selection, users, done, holds, log_);
    ok_count = ok;
    if (api.SessionRenewals() > renewals) {
      log_("Biostar2 ended the session (\"Login required\"): logged in again and went on");
    }

    held_session.Close(response);
    if (ended_by == nullptr) {
      if (!response.ok) throw std::runtime_error("Error Logout");
      if (selection.skipped > 0) {
        log_("Unchanged Users -> NOT read=" + std::to_string(selection.skipped));
      }
      log_("Modified Users -> OK=" + std::to_string(ok) + " / ERRORS=" + std::to_string(errors));
      log_(end_line);
    }
  } catch (const std::exception& e) {
    if (platform::Cancellation::Requested()) {
      ended_by = "Stop requested";
    } else {
      report.failed = true;
      report.last_error = e.what();
      log_("--> ERROR: TimerRefreshWhitelist: " + LogText(e.what()));
      log_(end_line);
    }
  }
  if (ended_by != nullptr) {
    // One line for the run, not one error per user that was left.
    report.stopped = true;
    report.users = static_cast<int>(api.ListedUsers());
    log_(std::string(ended_by) + ": run (" + std::to_string(run) + ") ended after " +
         std::to_string(looked_at.load()) + " of " + std::to_string(report.users) + " users");
    log_(end_line);
  }
  report.errors = errors;
  report.ok = ok_count;
  PublishRequested.Set(processed);
  last_run_failed_ = report.failed;
  if (!report.failed && !report.stopped) {
    std::lock_guard lock(run_mutex_);
    complete_run_ = true;
    last_complete_start_ = began;
  }
  report.end_ms = UnixMs(clock_->Now());
  Status.SetSync(report);
  WriteStatus();
  return !report.failed;
}
