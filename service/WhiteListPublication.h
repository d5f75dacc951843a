#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "service/CameraDelivery.h"
#include "service/CycleSite.h"
#include "service/RemovalGuard.h"
#include "service/StatusReport.h"

namespace service {

// The whitelist publication: at a request of the card synchronisation, the
// plates of Biostar2's users are collected into DDBB.db, checked by the
// removal guard, published as the list the cameras must hold and delivered.
class TWhiteListPublication {
 public:
  TWhiteListPublication(TCycleSite& site, TStatusReport& status, TPublishFlag& publish,
                        TRemovalGuard& guard, TCameraDelivery& delivery);
  TWhiteListPublication(const TWhiteListPublication&) = delete;
  TWhiteListPublication& operator=(const TWhiteListPublication&) = delete;

  // One tick of the publication timer: a publication when one is requested,
  // else the cameras that lack the published list are served. Raises when a
  // run fails before it completes.
  void Tick();
  // The whitelist the next publication would collect ("plate,card number",
  // sorted, without the fixed first line), read from Biostar2; writes nothing.
  std::vector<std::string> PlannedWhiteList();
  // The list published before the stop and the cameras that hold it, from DDBB.db.
  void RestorePublishedStatus();

 private:
  struct TRun;
  void PublicationTick();
  // Collects every pair of Biostar2's users into the database's new table.
  void Collect(common::TAPIRegistry& reg);
  // Makes the published table's record match it, when the record lags behind.
  void RecordPublishedTable(TDeliveryStore& store, TRun& run);
  // Publishes the collection (false when the guard holds it or it is refused)
  // and sends it to the cameras.
  bool Publish(common::TAPIRegistry& reg, TDeliveryStore& store, TRun& run);
  // The list of a new publication: its dated copy, its record, the cameras.
  void Deliver(common::TAPIRegistry& reg, TDeliveryStore& store,
               const std::vector<std::string>& list, TRun& run);
  // Status and cameras for a run that publishes nothing new.
  void EndWithPublished(TDeliveryStore& store, const TRun& run);
  void LogOncePerProblem(const std::string& problem);
  // Group 1's users as the publication reads them; where the listing's rows
  // carry no custom fields at all, each user's own answer instead.
  void ForEachPlateUser(api_client::TDM_KivraAPI& api, api_client::TResponse& response,
                        const api_client::TUserVisitor& each);

  TCycleSite& site_;
  TStatusReport& status_;
  TPublishFlag& publish_;
  TRemovalGuard& guard_;
  TCameraDelivery& delivery_;
  std::string login_problem_;  // the configuration fault the publication reported last
};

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
// The plates of a plate field's value: split at every ",", each trimmed; a
// trailing comma adds nothing.
std::vector<std::string> SplitPlates(const std::string& value);

}  // namespace service
