#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "service/CameraDelivery.h"
#include "service/Clock.h"
#include "service/StatusReport.h"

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

// The service's two cycles: the card synchronisation and the whitelist publication.
class TKivraCycles {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  TKivraCycles(api_client::TDM_KivraAPI& api, TDM_Comuns& comuns, TdmDDBB& ddbb, LogFunction log,
               std::shared_ptr<TClock> clock = SystemClock());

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

  // One synchronisation run; raises only when the configuration key cannot be opened.
  void TimerRefreshWhiteList();
  // The same run through another client of the same server.
  void RefreshRun(api_client::TDM_KivraAPI& api);

  enum class TUserOutcome { NoPlate, Done, Failed };
  // One user of a run, on a logged-in `api`, with the run's log lines: makes
  // sure a user with a plate holds its card. `full_user` is the user as
  // "users/<id>" gave it, or nullptr to fetch it. Counts into `report` when given;
  // its lines go to `log` when given, else to the cycles' log.
  TUserOutcome SyncUser(api_client::TDM_KivraAPI& api, TAPIRegistry& reg,
                        api_client::TResponse& response, const api_client::TUser& user,
                        const api_client::TUser* full_user, TSyncReport* report = nullptr,
                        const LogFunction& log = {});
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

  // What status.json shows; rewritten after every cycle.
  TStatusReport Status;
  void WriteStatus();
  // Divides the waits between attempts at a failing camera; 1 in production.
  void SetTimeDivisor(int divisor) { time_divisor_ = divisor < 1 ? 1 : divisor; }

  // Configuration keys of the guard against mass removal.
  static constexpr const char* kGuardPercentKey = "whitelist-guard-max-removed-percent";
  static constexpr const char* kGuardAcceptKey = "whitelist-guard-accept";
  static constexpr int kGuardDefaultPercent = 50;
  static constexpr int kGuardMinimumRemoved = 10;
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

 private:
  void PublicationTick();
  // SyncUser for the selected users of a run, up to `selection.parallel` at
  // once on clients sharing `api`'s session; each user's lines together, in
  // list order. Fills the outcomes by position in `selection.to_read`.
  void SyncSelectedUsers(api_client::TDM_KivraAPI& api, TAPIRegistry& reg,
                         api_client::TResponse& response, const api_client::TUsers& users,
                         const TUserSelection& selection, std::vector<TUserOutcome>& outcomes,
                         std::vector<char>& done, std::vector<char>& holds, TSyncReport& report);
  // Sends the published list to every camera of the walk that does not hold it
  // (all of them after a new publication); `list` is read when first needed.
  void DeliverToCameras(TDeliveryStore& store, TPublicationRecord published,
                        std::vector<std::string>* list, bool new_publication);
  // True when the collection would remove too many published plates and is not released.
  bool HeldByGuard(TAPIRegistry& reg, TDeliveryStore& store, bool& released);
  void LogOncePerProblem(const std::string& problem);

  api_client::TDM_KivraAPI& api_;
  TDM_Comuns& comuns_;
  TdmDDBB& ddbb_;
  LogFunction log_;
  std::shared_ptr<TClock> clock_;
  int time_divisor_ = 1;
  // The "Id. Header" rules of the running synchronisation, read once at its
  // start rather than once per user; nullptr outside a run.
  const std::vector<std::pair<std::string, std::string>>* run_id_rules_ = nullptr;
  std::string held_digest_;  // the held collection already reported
  std::string held_reason_;
  std::string login_problem_;  // the configuration fault the publication reported last
};

// The stored Biostar2 connection, the password decoded.
struct TBiostarLogin {
  std::string url;
  std::string userid;
  std::string password;
  std::string proxy;  // "kivra-api-proxy": the only way a proxy is used
};
TBiostarLogin ReadBiostarLogin(TAPIRegistry& reg);
// The line naming a missing or malformed Biostar2 connection value; empty
// when the values can be used.
std::string BiostarLoginProblem(const TBiostarLogin& login);
// Raises, without any request, when BiostarLoginProblem finds a fault: the
// error a login with those values would end in.
void ThrowLoginProblem(const TBiostarLogin& login);

// Every (plate, card number) pair the publication collects from `users`; a plate
// that cannot be a whitelist line is left out and `log` gets one line per user.
void ForEachWhiteListPair(const api_client::TUsers& users, const TDM_Comuns& comuns,
                          const std::function<void(const std::string&, const std::string&)>& add,
                          const std::function<void(const std::string&)>& log);

// The user's plate field: the first custom field named like a plate field, or nullptr.
const api_client::TIdName* FirstPlateField(const api_client::TUser& user);
// The plates of a plate field's value: split at every ",", each trimmed; a
// trailing comma adds nothing.
std::vector<std::string> SplitPlates(const std::string& value);
