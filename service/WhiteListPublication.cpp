
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "camera_client/CameraHttp.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/cancellation.h"
#include "platform/event_log.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "service/Backoff.h"
#include "service/DatedCopies.h"
#include "service/LogText.h"
#include "service/OrderedWork.h"
#include "service/ServiceCycles.h"
#include "service/TextFile.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;

namespace {

// Releases the database whatever way the run ends; an open collection is rolled back.
struct Disconnect {
  common::TdmDDBB& db;
  ~Disconnect() {
    try {
      db.desconnectar();
    } catch (...) {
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

void TKivraCycles::RESTRequestHTTPProtocolError(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

void TKivraCycles::Timer_ActualitzarWhiteListTimer() {
  try {
    PublicationTick();
  } catch (const std::exception& e) {
    if (PublishRequested.Requested()) {
      TPublicationReport report = Status.Publication();
      report.ran = true;
      report.run_ms = UnixMs(clock_->Now());
      report.failed = true;
      report.last_error = e.what();
      Status.SetPublication(report);
      WriteStatus();
    }
    throw;
  }
}

void TKivraCycles::PublicationTick() {
  std::uint64_t request = 0;
  if (!PublishRequested.Requested(&request)) {
    // No run asked for: only cameras that lack the published list are served.
    // Without a database there is nothing published to finish.
    if (!std::filesystem::exists(platform::Utf8Path(pathServei + "DDBB.db"))) return;
    ddbb_.connectar(pathServei + "DDBB.db");
    Disconnect disconnect{ddbb_};
    TDeliveryStore store(pathServei + "DDBB.db");
    if (auto published = store.Publication()) DeliverToCameras(store, *published, nullptr, false);
    WriteStatus();
    return;
  }

  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  ddbb_.connectar(pathServei + "DDBB.db");
  Disconnect disconnect{ddbb_};
  TDeliveryStore store(pathServei + "DDBB.db");
  // A held list is looked at again after its back-off, at a new request, at a
  // release or at a new limit, not at every tick.
  if (!held_digest_.empty() && request == held_generation_ && clock_->Steady() < guard_retry_at_ &&
      !GuardReleaseSet(*reg) && GuardPercent(*reg) == held_percent_) {
    if (auto published = store.Publication()) DeliverToCameras(store, *published, nullptr, false);
    WriteStatus();
    return;
  }

  TBiostarLogin login = ReadBiostarLogin(*reg);
  std::string problem = BiostarLoginProblem(login);
  if (!problem.empty()) {
    LogOncePerProblem(problem);
    ThrowLoginProblem(login);
  }
  login_problem_.clear();
  {
    auto session = api_.LockSession();
    TResponse response;
    ConfigureClient(api_, login, *reg);
    LoginReported(api_, response, login);
    TSessionHold held_session(Sessions, api_);

    // One transaction for the whole collection: a commit per plate is far too slow.
    // It opens once the listing has arrived, not while it is awaited.
    bool collecting = false;
    auto collect = [this, &collecting] {
      if (collecting) return;
      ddbb_.StartTransaction();
      ddbb_.DeleteNew();
      collecting = true;
    };
    // Read once for the whole listing: a registry read per user costs more
    // than the user's whole collection.
    const auto id_rules = comuns_.IdRules();
    ForEachPlateUser(api_, response, [&](const TUser& user) {
      collect();
      ForEachWhiteListPair(
          user, id_rules,
          [this](const std::string& plate, const std::string& number) {
            ddbb_.AddNewRecord(plate, number);
          },
          log_);
    });
    collect();
    ddbb_.Commit();

    held_session.Close(response);
    if (!response.ok) throw std::runtime_error("Error Logout");
  }
  platform::Cancellation::ThrowIfRequested();

  TPublicationReport report = Status.Publication();
  report.ran = true;
  report.run_ms = UnixMs(clock_->Now());
  report.failed = false;
  report.last_error.clear();
  auto published = store.Publication();
  if (published || store.PublishedCount() > 0) {
    // The published table is what the cameras must hold; its record may lag behind
    // when a run ended between the two (a stop, an older version of the service).
    std::vector<std::string> current{std::string(kWhiteListFirstLine)};
    ddbb_.GetWhiteList(current);
    std::string digest = ListDigest(current);
    if (!published || published->digest != digest) {
      published = TPublicationRecord{digest, static_cast<int>(current.size()) - 1,
                                     UnixMs(clock_->Now()), ""};
      store.SavePublication(*published);
    }
  }

  if (ddbb_.ThereAreChanges()) {
    bool released = false;
    if (HeldByGuard(*reg, store, released)) {
      // The request stays: the run repeats, with a back-off, until the list
      // changes or is released.
      held_generation_ = request;
      guard_retry_at_ = clock_->Steady() +
                        Backoff(guard_failures_, kGuardFirstRetry, kGuardMostRetry) / time_divisor_;
      report.held = true;
      report.held_reason = held_reason_;
      Events.HeldList(true);
      report.held_digest = held_digest_;
      Status.SetPublication(report);
      if (published) DeliverToCameras(store, *published, nullptr, false);
      WriteStatus();
      return;
    }
    // Publishing is all or nothing; when it fails the run is retried. The list
    // is checked before it counts as published: a list that a camera would
    // refuse leaves the old one in place.
    ddbb_.StartTransaction();
    if (!ddbb_.NewToDefault()) {
      ddbb_.Rollback();
      throw std::runtime_error("The new whitelist could not be stored");
    }
    std::vector<std::string> list{std::string(kWhiteListFirstLine)};
    ddbb_.GetWhiteList(list);
    if (auto fault = WhiteListFault(list); !fault.empty()) {
      ddbb_.Rollback();
      log_("ERROR WhiteList NOT published: " + fault);
      PublishRequested.Clear(request);
      report.failed = true;
      report.last_error = "WhiteList NOT published: " + fault;
      if (published) report.published = *published;
      Status.SetPublication(report);
      if (published) DeliverToCameras(store, *published, nullptr, false);
      WriteStatus();
      return;
    }
    ddbb_.Commit();
    held_digest_.clear();
    Events.HeldList(false);
    guard_failures_ = 0;
    report.held = false;
    report.held_reason.clear();
    report.held_digest.clear();
    if (released) reg->WriteInteger(kGuardAcceptKey, 0);
    try {
      TPublicationRecord record{ListDigest(list), static_cast<int>(list.size()) - 1,
                                UnixMs(clock_->Now()), ""};
      std::string copy;
      for (const auto& line : list) copy += line + "\r\n";
      std::string name = DatedCopyName(pathServei + "logs", clock_->LocalNow());
      // Written aside and renamed: the copy is whole or not there.
      const std::string temp = pathServei + "logs/." + name + ".tmp";
      try {
        WriteTextToFile(temp, copy, false);
        std::filesystem::rename(platform::Utf8Path(temp),
                                platform::Utf8Path(pathServei + "logs/" + name));
        record.dated_copy = "logs/" + name;
      } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(platform::Utf8Path(temp), ignored);
        // The cameras still get the list: the copy is only a record of it.
        log_("ERROR Upgrade WhiteList: " + LogText(e.what()));
      }
      PruneDatedCopies(pathServei + "logs", clock_->Now(), CopiesKeepDays(*reg), log_);
      store.SavePublication(record);
      published = record;
      DeliverToCameras(store, record, &list, true);
    } catch (const platform::CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      log_("ERROR Upgrade WhiteList: " + LogText(e.what()));
    }
    log_("--> NEW WhiteList\r\n");
  } else {
    report.held = false;
    report.held_reason.clear();
    report.held_digest.clear();
    held_digest_.clear();
    Events.HeldList(false);
    guard_failures_ = 0;
    ResetStrayRelease(*reg);
    if (published) DeliverToCameras(store, *published, nullptr, false);
  }
  if (published) report.published = *published;
  Status.SetPublication(report);
  WriteStatus();
  PublishRequested.Clear(request);
}

bool TKivraCycles::GuardReleaseSet(common::TAPIRegistry& reg) {
  try {
    return reg.ReadInteger(kGuardAcceptKey) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

void TKivraCycles::ResetStrayRelease(common::TAPIRegistry& reg) {
  if (!GuardReleaseSet(reg)) return;
  // Left set, it would let through whatever mass removal came next.
  reg.WriteInteger(kGuardAcceptKey, 0);
  log_(std::string("\"") + kGuardAcceptKey + "\" = 1 reset: no whitelist is held");
}

int TKivraCycles::GuardPercent(common::TAPIRegistry& reg) {
  int percent = kGuardDefaultPercent;
  try {
    percent = reg.ReadInteger(kGuardPercentKey);
  } catch (const std::exception&) {
  }
  return std::clamp(percent, 0, 100);
}

bool TKivraCycles::HeldByGuard(common::TAPIRegistry& reg, TDeliveryStore& store, bool& released) {
  const int percent = GuardPercent(reg);
  held_percent_ = percent;
  released = false;
  int removed = store.RemovedCount();
  int plates = store.PublishedCount();
  if (!GuardHolds(removed, plates, percent)) {
    ResetStrayRelease(reg);
    return false;
  }
  std::string digest = store.CollectedDigest();
  if (GuardReleaseSet(reg)) {
    // A release lets through the list that was reported held, and no other.
    if (digest == held_digest_) {
      released = true;
      return false;
    }
    reg.WriteInteger(kGuardAcceptKey, 0);
    log_(std::string("\"") + kGuardAcceptKey + "\" = 1 reset: it was not set for the list " +
         digest);
  }
  held_reason_ = "the new whitelist would remove " + std::to_string(removed) + " of the " +
                 std::to_string(plates) + " published plates (limit " + std::to_string(percent) +
                 "%)";
  // Said once per distinct held list, not at every tick.
  if (digest != held_digest_) {
    held_digest_ = digest;
    guard_failures_ = 1;
    std::string line = "WhiteList NOT published: " + held_reason_ + " (list " + digest +
                       "); the cameras keep the published one. Set \"" + kGuardAcceptKey +
                       "\" = 1 to publish it, or \"" + kGuardPercentKey +
                       "\" = 100 to turn the guard off";
    log_(line);
    platform::WriteEventLog(platform::EventLevel::Warning, common::ServiceName, line);
  } else {
    ++guard_failures_;
  }
  return true;
}

void TKivraCycles::LogOncePerProblem(const std::string& problem) {
  if (problem == login_problem_) return;
  login_problem_ = problem;
  log_(problem);
}

void TKivraCycles::DeliverToCameras(TDeliveryStore& store, TPublicationRecord published,
                                    std::vector<std::string>* list, bool new_publication) {
  std::vector<std::string> loaded;
  auto now_ms = [this] { return UnixMs(clock_->Now()); };
  struct Camera {
    TCameraAccess access;
    std::string fingerprint;
    TCameraDeliveryState state;
    bool holds = false;
    bool send = false;
    bool attempted = false;
    bool cancelled = false;
  };

  // The walk: cameras from id 1 up to the first one without an address.
  std::vector<Camera> cameras;
  for (TCameraAccess& row : CameraRows(ddbb_)) {
    const int id = row.id;
    Camera c;
    c.access = std::move(row);
    const TCameraAccess& a = c.access;
    c.fingerprint = a.Fingerprint();
    c.state = store.Camera(id).value_or(TCameraDeliveryState{});
    c.state.camera_id = id;
    c.holds = c.state.digest == published.digest && c.state.fingerprint == c.fingerprint;
    // Measured on the monotonic clock: a step of the wall clock neither
    // holds a camera back nor hurries it. After a start a camera is tried at once.
    auto retry_at = camera_retry_at_.find(id);
    bool waiting = c.state.failures > 0 && retry_at != camera_retry_at_.end() &&
                   clock_->Steady() < retry_at->second;
    c.send = !c.holds && (new_publication || !waiting);
    cameras.push_back(std::move(c));
  }

  std::vector<Camera*> to_send;
  for (auto& c : cameras) {
    if (c.send) to_send.push_back(&c);
  }
  if (!to_send.empty() && list == nullptr) {
    platform::Cancellation::ThrowIfRequested();
    loaded = {std::string(kWhiteListFirstLine)};
    ddbb_.GetWhiteList(loaded);
    list = &loaded;
    std::string digest = ListDigest(loaded);
    if (digest != published.digest) {
      // The record was not written after a publication that failed half way: the
      // table is what was published, so it becomes the record.
      published = TPublicationRecord{digest, static_cast<int>(loaded.size()) - 1,
                                     UnixMs(clock_->Now()), ""};
      store.SavePublication(published);
      to_send.clear();
      for (auto& c : cameras) {
        c.holds = c.state.digest == published.digest && c.state.fingerprint == c.fingerprint;
        c.send = c.send && !c.holds;
        if (c.send) to_send.push_back(&c);
      }
    }
  }

  // Side by side, so that a camera that does not answer delays no other; each
  // camera's lines still come together, in the walk's order.
  RunInOrder(
      to_send.size(), kCamerasAtOnce,
      [&](int, std::size_t k, const TItemLog& log) {
        Camera& c = *to_send[k];
        const TCameraAccess& a = c.access;
        c.attempted = true;
        c.state.comm_ip = a.comm_ip;
        c.state.last_attempt_ms = now_ms();
        try {
          StoreOnCamera(a, c.fingerprint, *list, c.state, log);
          log("Camera \"" + LogText(a.comm_ip) + "\": " + LogText(a.ftp_filename) + " sent to FTP");
          TCameraHttp::LoadWhiteList(a.comm_ip, a.rest_port, a.rest_username, a.rest_password,
                                     &TKivraCycles::RESTRequestHTTPProtocolError);
          log("Camera \"" + LogText(a.comm_ip) + "\": " + LogText(a.ftp_filename) + " loaded");
          c.state.digest = published.digest;
          c.state.fingerprint = c.fingerprint;
          c.state.last_success_ms = now_ms();
          c.state.failures = 0;
          c.state.last_error.clear();
          c.holds = true;
        } catch (const std::exception& e) {
          // Cut short by a stop: not the camera's failure, and it is tried after the next start.
          if (platform::Cancellation::Requested()) {
            c.cancelled = true;
            return;
          }
          log("Camera \"" + LogText(a.comm_ip) + "\" ERROR: " + LogText(e.what()));
          c.state.failures = c.state.failures + 1;
          c.state.last_error = e.what();
        }
      },
      log_);

  std::vector<TCameraReport> reports;
  bool stopped = false;
  for (auto& c : cameras) {
    if (c.attempted && !c.cancelled) {
      store.Save(c.state);
      if (c.holds) {
        camera_retry_at_.erase(c.access.id);
      } else {
        camera_retry_at_[c.access.id] =
            clock_->Steady() + RetryDelay(c.state.failures) / time_divisor_;
      }
      if (Plan == nullptr) {
        Events.CameraOutcome(c.access.id, c.access.comm_ip, c.state.failures, c.state.last_error);
      }
    }
    stopped = stopped || c.cancelled;
    c.state.comm_ip = c.access.comm_ip;
    reports.push_back({c.state, c.holds});
  }
  if (stopped || platform::Cancellation::Requested()) {
    platform::Cancellation::ThrowIfRequested();
  }
  Status.SetCameras(std::move(reports));
}

void TKivraCycles::StoreOnCamera(const TCameraAccess& c, const std::string& fingerprint,
                                 const std::vector<std::string>& list, TCameraDeliveryState& state,
                                 const LogFunction& log) {
  // An edited camera may be another device: it is tried the safe way again.
  if (!state.fingerprint.empty() && state.fingerprint != fingerprint) {
    state.ftp_direct = false;
    state.ftp_active = false;
    state.ftp_no_size = false;
  }
  TFtpStoreOptions options{state.ftp_direct ? TFtpStoreWay::Direct : TFtpStoreWay::Rename,
                           state.ftp_active, state.ftp_no_size};
  // Learnt only from a store that then went through: a server that refuses every
  // upload has shown nothing about the way.
  TFtpStoreResult result = comuns_.SaveToFTP(list, c.comm_ip, c.ftp_port, c.ftp_username,
                                             c.ftp_password, c.ftp_filename, options);
  const std::string camera = "Camera \"" + LogText(c.comm_ip) + "\": ";
  if (!result.active_because.empty()) {
    state.ftp_active = true;
    log(camera + "passive mode refused (" + LogText(result.active_because) +
        "); active mode used from now on");
  }
  if (!result.direct_because.empty()) {
    state.ftp_direct = true;
    log(camera + "upload under a temporary name and rename refused (" +
        LogText(result.direct_because) + "); " + LogText(c.ftp_filename) +
        " is written directly from now on");
  }
  if (!result.no_size_because.empty()) {
    state.ftp_no_size = true;
    log(camera + "the size of a stored file is not told (SIZE: " + LogText(result.no_size_because) +
        "); the list is checked by its name only from now on");
  }
}

void TKivraCycles::WriteStatus() {
  if (Plan != nullptr) return;     // a dry run writes nothing
  if (pathServei.empty()) return;  // before the service knows its folder
  try {
    Status.Write(pathServei);
  } catch (const std::exception&) {
    // A monitoring file that cannot be written must not stop the cycles.
  }
}
