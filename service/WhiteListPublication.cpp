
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
#include "service/ServiceCycles.h"
#include "service/TextFile.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;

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
    ApplyUsersMax(api_, *reg);
    api_.Login(response, login.url, login.userid, login.password);

    // One transaction for the whole collection: a commit per plate is far too slow.
    // It opens once the listing has arrived, not while it is awaited.
    bool collecting = false;
    auto collect = [this, &collecting] {
      if (collecting) return;
      ddbb_.StartTransaction();
      ddbb_.DeleteNew();
      collecting = true;
    };
    api_.getUsersEach(response, 1, PlateUserLoad(), [&](const TUser& user) {
      collect();
      ForEachWhiteListPair(
          user, comuns_,
          [this](const std::string& plate, const std::string& number) {
            ddbb_.AddNewRecord(plate, number);
          },
          log_);
    });
    collect();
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
  std::vector<TCameraReport> reports;
  auto now_ms = [this] { return UnixMs(clock_->Now()); };
  int id = 1;
  while (true) {
    TCameraAccess c;
    if (!ddbb_.GetCamera(id, c.comm_ip, c.rest_port, c.rest_username, c.rest_password, c.ftp_port,
                         c.ftp_username, c.ftp_password, c.ftp_filename)) {
      break;
    }
    if (c.comm_ip.empty()) break;
    c.id = id;
    std::string fingerprint = c.Fingerprint();
    TCameraDeliveryState state = store.Camera(id).value_or(TCameraDeliveryState{});
    state.camera_id = id;
    bool holds = state.digest == published.digest && state.fingerprint == fingerprint;
    auto wait = RetryDelay(state.failures) / time_divisor_;
    bool waiting =
        state.failures > 0 &&
        now_ms() < state.last_attempt_ms +
                       std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (!holds && (new_publication || !waiting)) {
      platform::Cancellation::ThrowIfRequested();
      if (list == nullptr) {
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
          holds = state.digest == published.digest && state.fingerprint == fingerprint;
          if (holds) {
            reports.push_back({state, holds});
            ++id;
            continue;
          }
        }
      }
      state.comm_ip = c.comm_ip;
      state.last_attempt_ms = now_ms();
      try {
        comuns_.SaveToFTP(*list, c.comm_ip, c.ftp_port, c.ftp_username, c.ftp_password,
                          c.ftp_filename);
        log_("Camera \"" + LogText(c.comm_ip) + "\": " + LogText(c.ftp_filename) + " sent to FTP");
        TCameraHttp::LoadWhiteList(c.comm_ip, c.rest_port, c.rest_username, c.rest_password,
                                   &TKivraCycles::RESTRequestHTTPProtocolError);
        log_("Camera \"" + LogText(c.comm_ip) + "\": " + LogText(c.ftp_filename) + " loaded");
        state.digest = published.digest;
        state.fingerprint = fingerprint;
        state.last_success_ms = now_ms();
        state.failures = 0;
        state.last_error.clear();
        holds = true;
      } catch (const std::exception& e) {
        // Cut short by a stop: not the camera's failure, and it is tried after the next start.
        platform::Cancellation::ThrowIfRequested();
        log_("Camera \"" + LogText(c.comm_ip) + "\" ERROR: " + LogText(e.what()));
        state.failures = state.failures + 1;
        state.last_error = e.what();
      }
      store.Save(state);
      platform::Cancellation::ThrowIfRequested();
    }
    state.comm_ip = c.comm_ip;
    reports.push_back({state, holds});
    ++id;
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
