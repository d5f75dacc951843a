#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "service/Clock.h"
#include "service/CycleSite.h"
#include "service/StatusReport.h"

namespace service {

struct TListedUser;
struct TUserSelection;

// One element {"id":"..."} of a user's card list in an assignment body; the
// id is escaped, so it cannot change the body.
std::string CardPiece(const std::string& id);

// A user's card list as the assignment body carries it, and as log lines show
// it: a user may hold a million cards, a line names the first few.
class TCardList {
 public:
  static constexpr std::size_t kCardsInLogLine = 20;
  // A card the user holds: its piece and a comma.
  void AddHeld(const std::string& id) { Add(CardPiece(id) + ","); }
  // The card assigned after them: its piece alone.
  void AddNew(const std::string& id) { Add(CardPiece(id)); }
  const std::string& Text() const { return text_; }
  // Text(), or its first kCardsInLogLine cards and how many more there are.
  std::string ForLog() const;

 private:
  void Add(const std::string& piece);
  std::string text_;
  std::size_t cards_ = 0;
  std::size_t cut_ = 0;  // where the cards a line shows end
};

// What a synchronisation reads of the configuration key besides the login,
// read once for a run or a batch of events, not once per user.
struct TSyncSettings {
  std::vector<std::pair<std::string, std::string>> id_rules;  // the "Id. Header" rules
  std::optional<int> wiegand_format;
  std::string wiegand_error;  // why "wiegand_format" could not be read
};

// Where one user's counts and lines go: counted into `report` when given;
// lines to `log` when given, else to the site's log.
struct TUserSyncOutput {
  TSyncReport* report = nullptr;
  const TCycleSite::LogFunction* log = nullptr;
};

// The card synchronisation: every user with a plate holds the card its number
// makes. A run that went through users asks for a publication.
class TCardSync {
 public:
  using LogFunction = TCycleSite::LogFunction;
  enum class TUserOutcome { NoPlate, Done, Failed };
  using TUserOutput = TUserSyncOutput;

  // Configuration keys of large sites: users' requests in flight at once (1:
  // one after the other), and the hours between runs that read every user (0:
  // every run does).
  static constexpr const char* kParallelKey = "kivra-api-parallel";
  static constexpr const char* kFullCheckKey = "sync-full-check-hours";
  static constexpr int kParallelDefault = 4;
  static constexpr int kParallelMaximum = 32;
  static constexpr int kFullCheckDefaultHours = 24;
  // Configuration key of the users listings' page size.
  static constexpr const char* kPageSizeKey = "users-page-size";

  TCardSync(TCycleSite& site, TStatusReport& status, TPublishFlag& publish);
  TCardSync(const TCardSync&) = delete;
  TCardSync& operator=(const TCardSync&) = delete;

  // One synchronisation run on the site's client; raises only when the
  // configuration key cannot be opened. `hold` answering true ends it between two users.
  void Run(const std::function<bool()>& hold = {});
  // The same run through another client of the same server; false when it
  // ended in the run-failure line. A stop, or `hold` answering true, ends it
  // between two users.
  bool RunOn(api_client::TDM_KivraAPI& api, const std::function<bool()>& hold = {});
  // Runs begun so far; each run's lines carry its number.
  int Runs() const { return runs_.load(); }
  // The last run ended in the run-failure line.
  bool LastRunFailed() const { return last_run_failed_.load(); }
  // Whether a run that went through every user (not failed, not ended between
  // users) began at or after `since`.
  bool CompleteRunSince(TClock::steady_point since) const {
    std::lock_guard lock(run_mutex_);
    return complete_run_ && last_complete_start_ >= since;
  }
  // A run is in hand.
  bool RunInProgress() const { return runs_in_hand_.load() > 0; }
  // Held by whoever creates and assigns cards, so that one user's card is
  // never created twice at once.
  [[nodiscard]] std::unique_lock<std::mutex> LockCards() { return std::unique_lock(cards_); }

  TSyncSettings ReadSyncSettings(common::TAPIRegistry& reg) const;
  // One user of a run, on a logged-in `api`: makes sure a user with a plate
  // holds its card. Failed when it does not, a refused assignment included.
  // `user_answer` is the answer of "users/<id>", or nullptr to fetch it; its
  // cards are walked, never kept.
  TUserOutcome SyncUser(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                        api_client::TResponse& response, const api_client::TUser& user,
                        const api_client::JsonValue* user_answer, const TUserOutput& out = {});
  // Called when creating the user's card `number` was refused: when a card with
  // that number exists and belongs to nobody, assigns it after the cards of
  // `card_list` (the user's own) as a new card would be. False when no such
  // card is found; throws when another user holds it. The caller reads
  // `response.ok` for the assignment's outcome.
  bool AssignExistingCard(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                          const api_client::TUser& user, const std::string& number,
                          TCardList card_list, const TUserOutput& out);

 private:
  struct TRun;
  struct TSelectedUsers;
  // SyncUser for a user whose listing row carried no custom fields: its own
  // answer is read for its plate and its cards.
  TUserOutcome SyncUnlistedFields(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                                  api_client::TResponse& response, const std::string& user_id,
                                  const TUserOutput& out);
  // The users of the listing with a plate, as little of each as the steps need.
  std::vector<TListedUser> ListUsers(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                                     const TSyncSettings& settings, TRun& run);
  // SyncUser for the selected users of a run, up to `selection.parallel` at
  // once on clients sharing the request's session; each user's lines together,
  // in list order. A stop, or `hold` answering true, ends it between users.
  void SyncSelectedUsers(const TSelectedUsers& request, TRun& run);
  // The users of a run's listing that SelectUsers left unread while their rows
  // cannot show their cards: the card listing says whether each still holds
  // its card; those that do not are read after all.
  void ConfirmCardsHeld(api_client::TDM_KivraAPI& api, const std::vector<TListedUser>& users,
                        TUserSelection& selection);
  void Finish(TRun& run, TClock::steady_point began);

  TCycleSite& site_;
  TStatusReport& status_;
  TPublishFlag& publish_;
  std::mutex cards_;
  std::atomic<int> runs_{0};
  std::atomic<bool> last_run_failed_{false};
  std::atomic<int> runs_in_hand_{0};
  mutable std::mutex run_mutex_;
  bool complete_run_ = false;  // and when the last one began
  TClock::steady_point last_complete_start_{};
  std::atomic<bool> told_rows_without_cards_{false};
};

// The user's plate field: the first custom field named like a plate field, or nullptr.
const api_client::TIdName* FirstPlateField(const api_client::TUser& user);
// What the cycles read of a user: its id, its name and its plate field, nothing
// more, so that no user's record outgrows its answer.
api_client::TUserLoad PlateUserLoad();
// The same with the cards a listing row may carry.
api_client::TUserLoad ListedUserLoad();
// The log line of a listing of several users whose rows carry no custom field at all.
extern const char* const kRowsWithoutFieldsLine;
// A listing's rows carry no custom fields at all: no plate can be read from them.
bool RowsLackCustomFields(std::int64_t rows, std::int64_t rows_with_fields);
// Sets the client's users maximum from "users-max" (kDefaultUsersMax when
// absent) and its listings' page size from "users-page-size"
// (kDefaultUsersPageSize when absent or below 0; 0: a listing is one request).
void ApplyUsersMax(api_client::TDM_KivraAPI& api, common::TAPIRegistry& reg);

}  // namespace service
