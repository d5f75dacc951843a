
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/cancellation.h"
#include "platform/event_log.h"
#include "platform/text.h"
#include "service/CameraHttp.h"
#include "service/LogText.h"
#include "service/OrderedWork.h"
#include "service/ServiceCycles.h"
#include "service/TextFile.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;
using api_client::TUsers;

namespace {

// Releases the database whatever way the run ends; an open collection is rolled back.
struct Disconnect {
  TdmDDBB& db;
  ~Disconnect() {
    try {
      db.desconnectar();
    } catch (...) {
    }
  }
};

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
    if (!std::filesystem::exists(pathServei + "DDBB.db")) return;
    ddbb_.connectar(pathServei + "DDBB.db");
    Disconnect disconnect{ddbb_};
    TDeliveryStore store(pathServei + "DDBB.db");
    if (auto published = store.Publication()) DeliverToCameras(store, *published, nullptr, false);
    WriteStatus();
    return;
  }

  TUsers users;
  auto reg = TAPIRegistry::Create(ConfigKeyName, true);
  ddbb_.connectar(pathServei + "DDBB.db");
  Disconnect disconnect{ddbb_};
  TDeliveryStore store(pathServei + "DDBB.db");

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
    api_.SetProxy(login.proxy);
    api_.Login(response, login.url, login.userid, login.password);
    api_.getUsersList(response, users, 1);

    // One transaction for the whole collection: a commit per plate is far too slow.
    ddbb_.StartTransaction();
    ddbb_.DeleteNew();
    ForEachWhiteListPair(
        users, comuns_,
        [this](const std::string& plate, const std::string& number) {
          ddbb_.AddNewRecord(plate, number);
        },
        log_);
    ddbb_.Commit();

    api_.Logout(response);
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
      // The request stays: the run repeats until the list changes or is released.
      report.held = true;
      report.held_reason = held_reason_;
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
    report.held = false;
    report.held_reason.clear();
    if (released) reg->WriteInteger(kGuardAcceptKey, 0);
    try {
      TPublicationRecord record{ListDigest(list), static_cast<int>(list.size()) - 1,
                                UnixMs(clock_->Now()), ""};
      std::string copy;
      for (const auto& line : list) copy += line + "\r\n";
      std::string name = "WhiteList" + FormatYYYYMMDDHHNNSS(clock_->LocalNow()) + ".txt";
      try {
        WriteTextToFile(pathServei + "logs/" + name, copy, false);
        record.dated_copy = "logs/" + name;
      } catch (const std::exception& e) {
        // The cameras still get the list: the copy is only a record of it.
        log_("ERROR Upgrade WhiteList: " + LogText(e.what()));
      }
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
    held_digest_.clear();
    if (published) DeliverToCameras(store, *published, nullptr, false);
  }
  if (published) report.published = *published;
  Status.SetPublication(report);
  WriteStatus();
  PublishRequested.Clear(request);
}

bool TKivraCycles::HeldByGuard(TAPIRegistry& reg, TDeliveryStore& store, bool& released) {
  int percent = kGuardDefaultPercent;
  try {
    percent = reg.ReadInteger(kGuardPercentKey);
  } catch (const std::exception&) {
  }
  int accept = 0;
  try {
    accept = reg.ReadInteger(kGuardAcceptKey);
  } catch (const std::exception&) {
  }
  percent = std::clamp(percent, 0, 100);
  // A release counts for the next publication whatever it is, so that one left
  // set cannot let through a mass removal much later.
  released = accept == 1;
  if (released) return false;
  int removed = store.RemovedCount();
  int plates = store.PublishedCount();
  if (percent >= 100 || removed < kGuardMinimumRemoved ||
      static_cast<long long>(removed) * 100 <= static_cast<long long>(plates) * percent) {
    return false;
  }
  held_reason_ = "the new whitelist would remove " + std::to_string(removed) + " of the " +
                 std::to_string(plates) + " published plates (limit " + std::to_string(percent) +
                 "%)";
  // Said once per distinct held list, not at every tick.
  std::string digest = store.CollectedDigest();
  if (digest != held_digest_) {
    held_digest_ = digest;
    std::string line = "WhiteList NOT published: " + held_reason_ +
                       "; the cameras keep the published one. Set \"" + kGuardAcceptKey +
                       "\" = 1 to publish it, or \"" + kGuardPercentKey +
                       "\" = 100 to turn the guard off";
    log_(line);
    platform::WriteEventLog(platform::EventLevel::Warning, ServiceName, line);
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
  for (int id = 1;; ++id) {
    Camera c;
    TCameraAccess& a = c.access;
    if (!ddbb_.GetCamera(id, a.comm_ip, a.rest_port, a.rest_username, a.rest_password, a.ftp_port,
                         a.ftp_username, a.ftp_password, a.ftp_filename)) {
      break;
    }
    if (a.comm_ip.empty()) break;
    a.id = id;
    c.fingerprint = a.Fingerprint();
    c.state = store.Camera(id).value_or(TCameraDeliveryState{});
    c.state.camera_id = id;
    c.holds = c.state.digest == published.digest && c.state.fingerprint == c.fingerprint;
    auto wait = RetryDelay(c.state.failures) / time_divisor_;
    bool waiting =
        c.state.failures > 0 &&
        now_ms() < c.state.last_attempt_ms +
                       std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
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
          comuns_.SaveToFTP(*list, a.comm_ip, a.ftp_port, a.ftp_username, a.ftp_password,
                            a.ftp_filename);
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

void TKivraCycles::WriteStatus() {
  if (Plan != nullptr) return;  // a dry run writes nothing
  try {
    Status.Write(pathServei);
  } catch (const std::exception&) {
    // A monitoring file that cannot be written must not stop the cycles.
  }
}
