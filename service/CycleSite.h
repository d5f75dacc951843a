#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "service/BiostarSession.h"
#include "service/Clock.h"
#include "service/OperationalEvents.h"

namespace service {

class TStatusReport;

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

// What a dry run would do: it reads Biostar2, the registry and the database as
// usual but creates and assigns no card and publishes nothing.
struct TPlan {
  struct Card {
    std::string user_id, name, plate, number;
  };
  std::vector<Card> cards;
};

// What both cycles work with: the cycles' own Biostar2 client, the database,
// the service's folder, its log and clock, the Biostar2 sessions and the
// operational events they share.
class TCycleSite {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  TCycleSite(api_client::TDM_KivraAPI& api, common::TDM_Comuns& comuns, common::TdmDDBB& ddbb,
             LogFunction log, std::shared_ptr<TClock> clock);
  TCycleSite(const TCycleSite&) = delete;
  TCycleSite& operator=(const TCycleSite&) = delete;

  api_client::TDM_KivraAPI& Api() const { return api_; }
  common::TDM_Comuns& Comuns() const { return comuns_; }
  common::TdmDDBB& Database() const { return ddbb_; }
  const LogFunction& Log() const { return log_; }
  const TClock& Clock() const { return *clock_; }
  TBiostarSessions& Sessions() { return sessions_; }
  TOperationalEvents& Events() { return events_; }

  // Folder of the database and the logs, with a trailing delimiter; set once
  // before the cycles first run.
  const std::string& Folder() const { return folder_; }
  void SetFolder(const std::string& folder) { folder_ = folder; }
  std::string DatabaseFile() const { return folder_ + "DDBB.db"; }

  // Set for a dry run, which notes here what it would do; nullptr otherwise.
  TPlan* Plan() const { return plan_; }
  void SetPlan(TPlan* plan) { plan_ = plan; }

  // Divides the waits between attempts at a failing camera or a held list; 1 in production.
  int TimeDivisor() const { return time_divisor_; }
  void SetTimeDivisor(int divisor) { time_divisor_ = divisor < 1 ? 1 : divisor; }

  // Rewrites status.json; a dry run, or a site whose folder is not known yet, writes nothing.
  void WriteStatus(const TStatusReport& status) const;
  // Logs in on `api` (Sessions().Open); the outcome goes to the operational
  // events (not in a dry run), the stored certificate's dates to `status`.
  void LoginReported(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                     const TBiostarLogin& login, TStatusReport& status);
  // A line the first time a listing's rows carry no custom fields at all
  // (`lacking` true), none while they go on lacking them, whichever cycle reads it.
  void TellRowsWithoutFields(bool lacking);

 private:
  api_client::TDM_KivraAPI& api_;
  common::TDM_Comuns& comuns_;
  common::TdmDDBB& ddbb_;
  LogFunction log_;
  std::shared_ptr<TClock> clock_;
  TBiostarSessions sessions_;
  TOperationalEvents events_;
  std::string folder_;
  TPlan* plan_ = nullptr;
  int time_divisor_ = 1;
  std::atomic<bool> told_rows_without_fields_{false};
};

// A line the first time `lacking` is true, none while it stays true.
void TellOnce(std::atomic<bool>& told, bool lacking, const std::string& line,
              const TCycleSite::LogFunction& log);

}  // namespace service
