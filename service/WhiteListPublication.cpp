#include "service/WhiteListPublication.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/cancellation.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "service/DatedCopies.h"
#include "service/LogText.h"
#include "service/TextFile.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;

namespace service {

namespace {

// Releases the database whatever way the run ends; an open collection is rolled back.
struct Disconnect {
  common::TdmDDBB& db;
  ~Disconnect() {
    try {
      db.desconnectar();
    } catch (...) {
      // A destructor must not raise: the connection goes with the process at worst.
    }
  }
};

// Days a dated copy is kept.
int CopiesKeepDays(common::TAPIRegistry& reg) {
  try {
    return reg.ValueExists(kCopiesKeepDaysKey) ? reg.ReadInteger(kCopiesKeepDaysKey)
                                               : kCopiesKeepDaysDefault;
  } catch (const std::exception&) {
    return kCopiesKeepDaysDefault;  // not a number: the default, never "keep all"
  }
}

}  // namespace

std::vector<std::string> SplitPlates(const std::string& value) {
  std::vector<std::string> plates;
  std::string rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    plates.push_back(platform::TrimBlanks(rest.substr(0, comma)));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  return plates;
}

// One publication's state as it goes.
struct TWhiteListPublication::TRun {
  std::uint64_t request = 0;  // the request it serves
  TPublicationReport report;
  std::optional<TPublicationRecord> published;
};

TWhiteListPublication::TWhiteListPublication(TCycleSite& site, TStatusReport& status,
                                             TPublishFlag& publish, TRemovalGuard& guard,
                                             TCameraDelivery& delivery)
    : site_(site), status_(status), publish_(publish), guard_(guard), delivery_(delivery) {}

void TWhiteListPublication::Tick() {
  try {
    PublicationTick();
  } catch (const std::exception& e) {
    if (publish_.Requested()) {
      TPublicationReport report = status_.Publication();
      report.ran = true;
      report.run_ms = UnixMs(site_.Clock().Now());
      report.failed = true;
      report.last_error = e.what();
      status_.SetPublication(report);
      site_.WriteStatus(status_);
    }
    throw;
  }
}

void TWhiteListPublication::PublicationTick() {
  common::TdmDDBB& ddbb = site_.Database();
  const std::string db_file = site_.DatabaseFile();
  std::uint64_t request = 0;
  if (!publish_.Requested(&request)) {
    // No run asked for: only cameras that lack the published list are served.
    // Without a database there is nothing published to finish.
    if (!std::filesystem::exists(platform::Utf8Path(db_file))) return;
    ddbb.connectar(db_file);
    Disconnect disconnect{ddbb};
    TDeliveryStore store(db_file);
    if (auto published = store.Publication()) delivery_.Deliver(store, *published, nullptr, false);
    site_.WriteStatus(status_);
    return;
  }

  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  ddbb.connectar(db_file);
  Disconnect disconnect{ddbb};
  TDeliveryStore store(db_file);
  // A held list is looked at again after its back-off, at a new request, at a
  // release or at a new limit, not at every tick.
  if (guard_.Waiting(request, *reg)) {
    if (auto published = store.Publication()) delivery_.Deliver(store, *published, nullptr, false);
    site_.WriteStatus(status_);
    return;
  }

  Collect(*reg);
  platform::Cancellation::ThrowIfRequested();

  TRun run{request, status_.Publication(), std::nullopt};
  run.report.ran = true;
  run.report.run_ms = UnixMs(site_.Clock().Now());
  run.report.failed = false;
  run.report.last_error.clear();
  RecordPublishedTable(store, run);

  if (ddbb.ThereAreChanges()) {
    if (!Publish(*reg, store, run)) return;
  } else {
    run.report.held = false;
    run.report.held_reason.clear();
    run.report.held_digest.clear();
    guard_.Clear();
    guard_.ResetStrayRelease(*reg);
    if (run.published) delivery_.Deliver(store, *run.published, nullptr, false);
  }
  if (run.published) run.report.published = *run.published;
  status_.SetPublication(run.report);
  site_.WriteStatus(status_);
  publish_.Clear(request);
}

void TWhiteListPublication::Collect(common::TAPIRegistry& reg) {
  common::TdmDDBB& ddbb = site_.Database();
  TBiostarLogin login = ReadBiostarLogin(reg);
  std::string problem = BiostarLoginProblem(login);
  if (!problem.empty()) {
    LogOncePerProblem(problem);
    ThrowLoginProblem(login);
  }
  login_problem_.clear();
  api_client::TDM_KivraAPI& api = site_.Api();
  auto session = api.LockSession();
  TResponse response;
  ConfigureClient(api, login, reg);
  site_.LoginReported(api, response, login, status_);
  TSessionHold held_session(site_.Sessions(), api);

  // One transaction for the whole collection: a commit per plate is far too slow.
  // It opens once the listing has arrived, not while it is awaited.
  bool collecting = false;
  auto collect = [&ddbb, &collecting] {
    if (collecting) return;
    ddbb.StartTransaction();
    ddbb.DeleteNew();
    collecting = true;
  };
  // Read once for the whole listing: a registry read per user costs more
  // than the user's whole collection.
  const auto id_rules = site_.Comuns().IdRules();
  ForEachPlateUser(api, response, [&](const TUser& user) {
    collect();
    ForEachWhiteListPair(
        user, id_rules,
        [&ddbb](const std::string& plate, const std::string& number) {
          ddbb.AddNewRecord(plate, number);
        },
        site_.Log());
  });
  collect();
  ddbb.Commit();

  held_session.Close(response);
  if (!response.ok) throw std::runtime_error("Error Logout");
}

void TWhiteListPublication::RecordPublishedTable(TDeliveryStore& store, TRun& run) {
  run.published = store.Publication();
  if (!run.published && store.PublishedCount() == 0) return;
  // The published table is what the cameras must hold; its record may lag behind
  // when a run ended between the two (a stop, an older version of the service).
  std::vector<std::string> current{std::string(kWhiteListFirstLine)};
  site_.Database().GetWhiteList(current);
  std::string digest = ListDigest(current);
  if (!run.published || run.published->digest != digest) {
    run.published = TPublicationRecord{digest, static_cast<int>(current.size()) - 1,
                                       UnixMs(site_.Clock().Now()), ""};
    store.SavePublication(*run.published);
  }
}

void TWhiteListPublication::EndWithPublished(TDeliveryStore& store, const TRun& run) {
  status_.SetPublication(run.report);
  if (run.published) delivery_.Deliver(store, *run.published, nullptr, false);
  site_.WriteStatus(status_);
}

bool TWhiteListPublication::Publish(common::TAPIRegistry& reg, TDeliveryStore& store, TRun& run) {
  common::TdmDDBB& ddbb = site_.Database();
  bool released = false;
  if (guard_.HoldsCollection(reg, store, released)) {
    // The request stays: the run repeats, with a back-off, until the list
    // changes or is released.
    guard_.Hold(run.request);
    run.report.held = true;
    run.report.held_reason = guard_.Reason();
    run.report.held_digest = guard_.Digest();
    EndWithPublished(store, run);
    return false;
  }
  // Publishing is all or nothing; when it fails the run is retried. The list
  // is checked before it counts as published: a list that a camera would
  // refuse leaves the old one in place.
  ddbb.StartTransaction();
  if (!ddbb.NewToDefault()) {
    ddbb.Rollback();
    throw std::runtime_error("The new whitelist could not be stored");
  }
  std::vector<std::string> list{std::string(kWhiteListFirstLine)};
  ddbb.GetWhiteList(list);
  if (auto fault = WhiteListFault(list); !fault.empty()) {
    ddbb.Rollback();
    site_.Log()("ERROR WhiteList NOT published: " + fault);
    publish_.Clear(run.request);
    run.report.failed = true;
    run.report.last_error = "WhiteList NOT published: " + fault;
    if (run.published) run.report.published = *run.published;
    EndWithPublished(store, run);
    return false;
  }
  ddbb.Commit();
  guard_.Clear();
  run.report.held = false;
  run.report.held_reason.clear();
  run.report.held_digest.clear();
  if (released) reg.WriteInteger(TRemovalGuard::kAcceptKey, 0);
  Deliver(reg, store, list, run);
  site_.Log()("--> NEW WhiteList\r\n");
  return true;
}

void TWhiteListPublication::Deliver(common::TAPIRegistry& reg, TDeliveryStore& store,
                                    const std::vector<std::string>& list, TRun& run) {
  const std::string& folder = site_.Folder();
  try {
    TPublicationRecord record{ListDigest(list), static_cast<int>(list.size()) - 1,
                              UnixMs(site_.Clock().Now()), ""};
    std::string copy;
    for (const auto& line : list) copy += line + "\r\n";
    std::string name = DatedCopyName(folder + "logs", site_.Clock().LocalNow());
    // Written aside and renamed: the copy is whole or not there.
    const std::string temp = folder + "logs/." + name + ".tmp";
    try {
      WriteTextToFile(temp, copy, false);
      std::filesystem::rename(platform::Utf8Path(temp),
                              platform::Utf8Path(folder + "logs/" + name));
      record.dated_copy = "logs/" + name;
    } catch (const std::exception& e) {
      std::error_code ignored;
      std::filesystem::remove(platform::Utf8Path(temp), ignored);
      // The cameras still get the list: the copy is only a record of it.
      site_.Log()("ERROR Upgrade WhiteList: " + LogText(e.what()));
    }
    PruneDatedCopies(folder + "logs", site_.Clock().Now(), CopiesKeepDays(reg), site_.Log());
    store.SavePublication(record);
    run.published = record;
    delivery_.Deliver(store, record, &list, true);
  } catch (const platform::CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    site_.Log()("ERROR Upgrade WhiteList: " + LogText(e.what()));
  }
}

void TWhiteListPublication::LogOncePerProblem(const std::string& problem) {
  if (problem == login_problem_) return;
  login_problem_ = problem;
  site_.Log()(problem);
}

}  // namespace service
