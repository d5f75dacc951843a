// The delivery of the published whitelist to the cameras.
#include <map>
#include <stdexcept>

#include "camera_client/CameraHttp.h"
#include "platform/cancellation.h"
#include "service/CameraDelivery.h"
#include "service/CycleSite.h"
#include "service/LogText.h"
#include "service/OrderedWork.h"
#include "service/StatusReport.h"
#include "service/WhiteListFormat.h"

namespace service {

void TCameraDelivery::RESTRequestHTTPProtocolError(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

void TCameraDelivery::Deliver(TDeliveryStore& store, TPublicationRecord published,
                              const std::vector<std::string>* list, bool new_publication) {
  std::vector<std::string> loaded;
  auto now_ms = [this] { return UnixMs(site_.Clock().Now()); };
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
  for (TCameraAccess& row : CameraRows(site_.Database())) {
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
    auto retry_at = retry_at_.find(id);
    bool waiting = c.state.failures > 0 && retry_at != retry_at_.end() &&
                   site_.Clock().Steady() < retry_at->second;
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
    site_.Database().GetWhiteList(loaded);
    list = &loaded;
    std::string digest = ListDigest(loaded);
    if (digest != published.digest) {
      // The record was not written after a publication that failed half way: the
      // table is what was published, so it becomes the record.
      published = TPublicationRecord{digest, static_cast<int>(loaded.size()) - 1,
                                     UnixMs(site_.Clock().Now()), ""};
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
                                     &TCameraDelivery::RESTRequestHTTPProtocolError);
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
      site_.Log());

  std::vector<TCameraReport> reports;
  bool stopped = false;
  for (auto& c : cameras) {
    if (c.attempted && !c.cancelled) {
      store.Save(c.state);
      if (c.holds) {
        retry_at_.erase(c.access.id);
      } else {
        retry_at_[c.access.id] =
            site_.Clock().Steady() + RetryDelay(c.state.failures) / site_.TimeDivisor();
      }
      if (site_.Plan() == nullptr) {
        site_.Events().CameraOutcome(c.access.id, c.access.comm_ip, c.state.failures,
                                     c.state.last_error);
      }
    }
    stopped = stopped || c.cancelled;
    c.state.comm_ip = c.access.comm_ip;
    reports.push_back({c.state, c.holds});
  }
  if (stopped || platform::Cancellation::Requested()) {
    platform::Cancellation::ThrowIfRequested();
  }
  status_.SetCameras(std::move(reports));
}

void TCameraDelivery::StoreOnCamera(const TCameraAccess& c, const std::string& fingerprint,
                                    const std::vector<std::string>& list,
                                    TCameraDeliveryState& state,
                                    const std::function<void(const std::string&)>& log) {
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
  TFtpStoreResult result = site_.Comuns().SaveToFTP(list, c.comm_ip, c.ftp_port, c.ftp_username,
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

}  // namespace service
