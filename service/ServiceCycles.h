#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "service/BiostarSession.h"
#include "service/CameraDelivery.h"
#include "service/Clock.h"
#include "service/OperationalEvents.h"
#include "service/StatusReport.h"

struct TListedUser;
struct TUserSelection;

// Set by the card synchronisation, read and cleared by the publication, which
// run in two threads. A request that arrives while a publication runs is not
// lost when that publication clears the flag.
class TPublishFlag {
 public:
  void Set(bool requested) {
    std::lock_guard lock(mutex_);
    requested_ = requested;
    if (requested) ++generation_;
  }
  bool Requested(std::uint64_t* generation = nullptr) const {
    std::lock_guard lock(mutex_);
    if (generation != nullptr) *generation = generation_;
    return requested_;
  }
  // Clears the request the caller served, unless a newer one came meanwhile.
  void Clear(std::uint64_t served_generation) {
    std::lock_guard lock(mutex_);
    if (generation_ == served_generation) requested_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::uint64_t generation_ = 0;
};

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

struct TBiostarLogin;

// What a synchronisation reads of the configuration key besides the login,
// read once for a run or a batch of events, not once per user.
struct TSyncSettings {
  std::vector<std::pair<std::string, std::string>> id_rules;  // the "Id. Header" rules
  std::optional<int> wiegand_format;
  std::string wiegand_error;  // why "wiegand_format" could not be read
};

// The service's two cycles: the card synchronisation and the whitelist publication.
class TKivraCycles {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  TKivraCycles(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns, common::TdmDDBB& ddbb,
               LogFunction log, std::shared_ptr<TClock> clock = SystemClock());

  // Folder of the database and the logs, with a trailing delimiter.
  std::string pathServei;
  std::atomic<int> RefreshRunCount{0};
  TPublishFlag PublishRequested;

  // Set for a dry run: the runs read Biostar2, the registry and the database as
  // usual but create and assign no card and publish nothing; what they would
  // do is noted here instead.
  struct TPlan {
    struct Card {
      std::string user_id, name, plate, number;
    };
    std::vector<Card> cards;
  };
  TPlan* Plan = nullptr;

  // One synchronisation run; raises only when the configuration key cannot be
  // opened. `hold` answering true ends it between two users.
  void TimerRefreshWhiteList(const std::function<bool()>& hold = {});
  // The same run through another client of the same server; false when it
  // ended in the run-failure line. A stop, or `hold` answering true, ends it
  // between two users.
  bool RefreshRun(api_client::TDM_KivraAPI& api, const std::function<bool()>& hold = {});
  // The last run, by whichever cycle, ended in the run-failure line.
  bool LastRunFailed() const { return last_run_failed_.load(); }
  // Whether a run that went through every user (not failed, not ended between
  // users) began at or after `since`, by whichever cycle.
  bool CompleteRunSince(TClock::steady_point since) const {
    std::lock_guard lock(run_mutex_);
    return complete_run_ && last_complete_start_ >= since;
  }
  // A run is in hand, by whichever cycle.
  bool RunInProgress() const { return runs_in_hand_.load() > 0; }

  enum class TUserOutcome { NoPlate, Done, Failed };
  TSyncSettings ReadSyncSettings(common::TAPIRegistry& reg) const;
  // One user of a run, on a logged-in `api`, with the run's log lines: makes
  // sure a user with a plate holds its card. Failed when it does not, a refused
  // assignment included. `user_answer` is the answer of
  // "users/<id>", or nullptr to fetch it; its cards are walked, never kept.
  // Counts into `report` when given; its lines go to `log` when given, else to
  // the cycles' log.
  TUserOutcome SyncUser(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                        api_client::TResponse& response, const api_client::TUser& user,
                        const api_client::JsonValue* user_answer, TSyncReport* report = nullptr,
                        const LogFunction& log = {});
  // Called when creating the user's card `number` was refused: when a card with
  // that number exists and belongs to nobody, assigns it after the cards of
  // `card_list` (the user's own) as a new card would be, with its log line to
  // `log`. False when no such card is found; throws when another user holds
  // it. The caller reads `response.ok` for the assignment's outcome.
  bool AssignExistingCard(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                          const api_client::TUser& user, const std::string& number,
                          TCardList card_list, TSyncReport* report, const LogFunction& log);
  // Held by whoever creates and assigns cards, so that one user's card is
  // never created twice at once.
  std::mutex SyncMutex;
  // One tick of the publication timer; raises when a run fails before it completes.
  void Timer_ActualitzarWhiteListTimer();
  // The whitelist the next publication would collect ("plate,card number",
  // sorted, without the fixed first line), read from Biostar2; writes nothing.
  std::vector<std::string> PlannedWhiteList();
  // Raises "HTTPProtocolError:" + status.
  [[noreturn]] static void RESTRequestHTTPProtocolError(long status);

  // The cycles' Biostar2 sessions: one for cycles that work at once.
  TBiostarSessions Sessions;
  // Changes of state an administrator must hear of, to the event log.
  TOperationalEvents Events;
  // What status.json shows; rewritten after every cycle.
  TStatusReport Status;
  void WriteStatus();
  // The list published before the stop and the cameras that hold it, from DDBB.db.
  void RestorePublishedStatus();
  // Divides the waits between attempts at a failing camera; 1 in production.
  void SetTimeDivisor(int divisor) { time_divisor_ = divisor < 1 ? 1 : divisor; }

  // Configuration keys of the guard against mass removal.
  static constexpr const char* kGuardPercentKey = "whitelist-guard-max-removed-percent";
  static constexpr const char* kGuardAcceptKey = "whitelist-guard-accept";
  static constexpr int kGuardDefaultPercent = 50;
  static constexpr int kGuardMinimumRemoved = 10;
  // Whether the guard holds a list that removes `removed` of `plates` published plates.
  static bool GuardHolds(int removed, int plates, int percent) {
    return percent < 100 && removed >= kGuardMinimumRemoved &&
           static_cast<long long>(removed) * 100 > static_cast<long long>(plates) * percent;
  }
  // The configured limit, 0 to 100 (50 when not set).
  static int GuardPercent(common::TAPIRegistry& reg);
  // A held list is collected again after 1 minute, doubling, at most every 30.
  static constexpr std::chrono::milliseconds kGuardFirstRetry{60000};
  static constexpr std::chrono::milliseconds kGuardMostRetry{1800000};
  // Configuration keys of large sites: users' requests in flight at once (1:
  // one after the other), and the hours between runs that read every user (0:
  // every run does).
  static constexpr const char* kParallelKey = "kivra-api-parallel";
  static constexpr const char* kFullCheckKey = "sync-full-check-hours";
  static constexpr int kParallelDefault = 4;
  static constexpr int kParallelMaximum = 32;
  static constexpr int kFullCheckDefaultHours = 24;
  // Cameras served at once.
  static constexpr int kCamerasAtOnce = 8;
  // Configuration key of the users listings' page size.
  static constexpr const char* kPageSizeKey = "users-page-size";

 private:
  void PublicationTick();
  // SyncUser for a user whose listing row carried no custom fields: its own
  // answer is read for its plate and its cards.
  TUserOutcome SyncUnlistedFields(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                                  api_client::TResponse& response, const std::string& user_id,
                                  TSyncReport& report, const LogFunction& log);
  // SyncUser for the selected users of a run, up to `selection.parallel` at
  // once on clients sharing `api`'s session; each user's lines together, in
  // list order. Fills the outcomes by position in `selection.to_read`. A stop,
  // or `hold` answering true (`held` is then set), ends it between users.
  void SyncSelectedUsers(api_client::TDM_KivraAPI& api, const TSyncSettings& settings,
                         api_client::TResponse& response, const std::vector<TListedUser>& users,
                         const TUserSelection& selection, std::vector<TUserOutcome>& outcomes,
                         std::vector<char>& done, std::vector<char>& holds, TSyncReport& report,
                         const std::function<bool()>& hold, std::atomic<std::size_t>& looked_at,
                         bool& held);
  // Sends the published list to every camera of the walk that does not hold it
  // (all of them after a new publication); `list` is read when first needed.
  void DeliverToCameras(TDeliveryStore& store, TPublicationRecord published,
                        std::vector<std::string>* list, bool new_publication);
  // True when the collection would remove too many published plates and is not released.
  bool HeldByGuard(common::TAPIRegistry& reg, TDeliveryStore& store, bool& released);
  static bool GuardReleaseSet(common::TAPIRegistry& reg);
  // A release set while no list is held is put back, with a line.
  void ResetStrayRelease(common::TAPIRegistry& reg);
  void LogOncePerProblem(const std::string& problem);
  // The users of a run's listing that SelectUsers left unread while their rows
  // cannot show their cards: the card listing says whether each still holds
  // its card; those that do not are read after all.
  void ConfirmCardsHeld(api_client::TDM_KivraAPI& api, const std::vector<TListedUser>& users,
                        TUserSelection& selection);
  // A line the first time a listing's rows lack what the runs read in them
  // (`lacking` true), none while they go on lacking it.
  void TellListingShape(std::atomic<bool>& told, bool lacking, const std::string& line);
  // Group 1's users as the publication reads them; where the listing's rows
  // carry no custom fields at all, each user's own answer instead.
  void ForEachPlateUser(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                        const api_client::TUserVisitor& each);
  // Logs in on `api` (Sessions.Open); the outcome goes to the operational
  // events (not in a dry run), the stored certificate's dates to the status.
  void LoginReported(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                     const TBiostarLogin& login);
  // Uploads the list the camera's way, learning that way from its refusals.
  void StoreOnCamera(const TCameraAccess& c, const std::string& fingerprint,
                     const std::vector<std::string>& list, TCameraDeliveryState& state,
                     const LogFunction& log);

  api_client::TDM_KivraAPI& api_;
  common::TDM_Comuns& comuns_;
  common::TdmDDBB& ddbb_;
  LogFunction log_;
  std::shared_ptr<TClock> clock_;
  int time_divisor_ = 1;
  std::atomic<bool> last_run_failed_{false};
  std::atomic<int> runs_in_hand_{0};
  mutable std::mutex run_mutex_;
  bool complete_run_ = false;  // and when the last one began
  TClock::steady_point last_complete_start_{};
  // When each failing camera is tried next; the publication's thread only
  // (the cameras' workers leave it to the walk that started them).
  std::map<int, TClock::steady_point> camera_retry_at_;
  std::string held_digest_;  // the held collection already reported
  std::string held_reason_;
  int guard_failures_ = 0;  // collections of the held list so far
  int held_percent_ = 0;    // the limit that held it
  std::uint64_t held_generation_ = 0;
  TClock::steady_point guard_retry_at_{};
  std::string login_problem_;  // the configuration fault the publication reported last
  std::atomic<bool> told_rows_without_fields_{false};
  std::atomic<bool> told_rows_without_cards_{false};
};

// The stored Biostar2 connection, the password decoded.
struct TBiostarLogin {
  std::string url;
  std::string userid;
  std::string password;
  std::string proxy;  // "kivra-api-proxy": the only way a proxy is used
  std::string
      ca_file;  // "kivra-api-ca-file": a PEM file of authorities trusted beside the system's
};
TBiostarLogin ReadBiostarLogin(common::TAPIRegistry& reg);
// The line naming a missing or malformed Biostar2 connection value; empty
// when the values can be used.
std::string BiostarLoginProblem(const TBiostarLogin& login);
// Raises, without any request, when BiostarLoginProblem finds a fault: the
// error a login with those values would end in.
void ThrowLoginProblem(const TBiostarLogin& login);

// Every (plate, card number) pair the publication collects from `user`, its
// card number after `id_rules` (TDM_Comuns::IdRules, read once for a whole
// listing); a plate that cannot be a whitelist line is left out and `log`
// gets one line.
void ForEachWhiteListPair(const api_client::TUser& user,
                          const std::vector<std::pair<std::string, std::string>>& id_rules,
                          const std::function<void(const std::string&, const std::string&)>& add,
                          const std::function<void(const std::string&)>& log);

// The plate field's value as a log line shows it: as it is when every plate
// in it can be a whitelist line, else the plates that can, with the others
// in `left_out`.
std::string PlatesForLog(const std::string& value, std::vector<std::string>& left_out);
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

// The user's plate field: the first custom field named like a plate field, or nullptr.
const api_client::TIdName* FirstPlateField(const api_client::TUser& user);
// The plates of a plate field's value: split at every ",", each trimmed; a
// trailing comma adds nothing.
std::vector<std::string> SplitPlates(const std::string& value);
