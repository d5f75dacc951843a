// dry-run: what the service's next runs would do with the stored configuration,
// for commissioning a site or trying a change of the rules. It reads Biostar2,
// the registry and DDBB.db and writes to none of them, nor to the logs.
#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <iterator>

#include "command.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "service/ServiceCycles.h"

namespace kivra_setup {
namespace {

std::vector<std::string> Published(common::TdmDDBB& db) {
  std::vector<std::string> lines;
  db.GetWhiteList(lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Returns the number of published pairs the next list would remove.
std::size_t PrintDifference(const std::vector<std::string>& next,
                            const std::vector<std::string>& now) {
  std::vector<std::string> added, removed;
  std::set_difference(next.begin(), next.end(), now.begin(), now.end(), std::back_inserter(added));
  std::set_difference(now.begin(), now.end(), next.begin(), next.end(),
                      std::back_inserter(removed));
  std::cout << "\nWhitelist: the next publication would collect " << next.size()
            << (next.size() == 1 ? " pair" : " pairs") << "; " << now.size() << " published now.\n";
  if (added.empty() && removed.empty()) {
    std::cout << "  No difference: nothing would be published or uploaded.\n";
    return 0;
  }
  std::cout << "  added (" << added.size() << "):\n";
  for (const auto& line : added) std::cout << "    + " << platform::LogText(line) << "\n";
  std::cout << "  removed (" << removed.size() << "):\n";
  for (const auto& line : removed) std::cout << "    - " << platform::LogText(line) << "\n";
  return removed.size();
}

// What the guard against mass removal would do with that list.
void PrintGuard(std::size_t removed, std::size_t plates) {
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, false);
  const int percent = TKivraCycles::GuardPercent(*reg);
  const bool holds =
      TKivraCycles::GuardHolds(static_cast<int>(removed), static_cast<int>(plates), percent);
  std::cout << "\nGuard (at most " << percent << "% of the published plates removed, checked from "
            << TKivraCycles::kGuardMinimumRemoved << " on): ";
  if (!holds) {
    std::cout << "the list would be published.\n";
    return;
  }
  std::cout << "the list would be HELD: it removes " << removed << " of the " << plates
            << " published plates; the cameras would keep the published one until \""
            << TKivraCycles::kGuardAcceptKey << "\" = 1 is set for it.\n";
}

void PrintCameras(common::TdmDDBB& db) {
  std::vector<std::string> rows;
  for (auto c = db.GetCamera(1); c && !c->comm_ip.empty(); c = db.GetCamera(c->id + 1)) {
    rows.push_back("  " + std::to_string(c->id) + "  " + c->comm_ip + "  FTP port " + c->ftp_port +
                   " file " + c->ftp_filename + ", then POST /WS/LoadWhiteList on HTTP port " +
                   c->rest_port);
  }
  std::cout << "\nCameras a publication would serve (" << rows.size() << "):\n";
  for (const auto& row : rows) std::cout << platform::LogText(row) << "\n";
}

int DryRun(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  if (!args.empty()) throw Refusal("\"" + args.front() + "\" is not an option of dry-run");
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  common::FillPlateFieldNames();
  if (!ServiceKeyExists(common::ConfigKeyName)) {
    // A configuration fault like any other: the run would fail.
    std::cout << "ERROR: the configuration key " << common::ConfigKeyName
              << " does not exist: the site is not configured; nothing to try\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  api_client::TDM_KivraAPI api;
  common::TDM_Comuns comuns;
  common::DM_Comuns = &comuns;
  common::TdmDDBB db;
  std::vector<std::string> log;
  TKivraCycles cycles(api, comuns, db, [&](const std::string& line) { log.push_back(line); });
  TKivraCycles::TPlan plan;
  cycles.Plan = &plan;

  std::cout << "Dry run: nothing is written to Biostar2, the registry, " << db_path
            << " or the logs.\n";
  cycles.TimerRefreshWhiteList();
  std::cout << "\nThe synchronisation would log:\n";
  for (const auto& line : log) std::cout << "  " << platform::LogText(line) << "\n";
  std::cout << "\nCards it would create and assign (" << plan.cards.size() << "):\n";
  if (!plan.cards.empty()) {
    std::cout << "  " << std::left << std::setw(20) << "user" << std::setw(24) << "name"
              << std::setw(20) << "plate"
              << "card number\n";
  }
  for (const auto& card : plan.cards) {
    std::cout << "  " << std::setw(20) << platform::LogText(card.user_id) << std::setw(24)
              << platform::LogText(card.name) << std::setw(20) << platform::LogText(card.plate)
              << card.number << "\n";
  }

  // A run that could not start (a configuration fault, a refused login) tells nothing of
  // the next publication: say so and fail, for scripts that run this before a change.
  if (TSyncReport sync = cycles.Status.Sync(); sync.failed) {
    std::cout << "\nERROR: the synchronisation would fail: " << sync.last_error << "\n";
    return 2;
  }
  std::vector<std::string> next = cycles.PlannedWhiteList();
  std::error_code ec;
  if (!std::filesystem::exists(platform::Utf8Path(db_path), ec)) {
    std::cout << "\n" << db_path << " does not exist yet: no whitelist published, no cameras.\n";
    PrintDifference(next, {});
    PrintGuard(0, 0);
    return 0;
  }
  db.connectar(db_path);
  const std::vector<std::string> now = Published(db);
  PrintGuard(PrintDifference(next, now), now.size());
  PrintCameras(db);
  db.desconnectar();
  return 0;
}

const Registration registration{
    {"dry-run", "[--db DB]",
     "show what the next synchronisation and publication would do, changing nothing",
     "Logs in to Biostar2 with the stored configuration and prints the cards the next\n"
     "synchronisation would create and assign (user, plate, card number), how the next\n"
     "whitelist would differ from the published one, and the cameras it would be sent to.\n"
     "It says whether the guard against mass removal would hold that list.\n"
     "Nothing is written to Biostar2, the registry, DDBB.db or the logs.\n\n"
     "Exit status: 0 done, 1 refused arguments, 2 the run would fail (any configuration\n"
     "fault, the configuration key missing included, or a refused login).\n",
     DryRun}};

}  // namespace
}  // namespace kivra_setup
