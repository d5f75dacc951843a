#include "service/OperationalEvents.h"

#include "common/AppIdentity.h"
#include "service/BiostarFailure.h"

using platform::EventLevel;

namespace {

// The address without user and password, should the site have put them in it.
std::string Shown(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto host = scheme + 3;
  auto at = url.find('@', host);
  auto slash = url.find('/', host);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

}  // namespace

TOperationalEvents::TOperationalEvents()
    : TOperationalEvents([](EventLevel level, const std::string& message) {
        platform::WriteEventLog(level, common::ServiceName, message);
      }) {}

TOperationalEvents::TOperationalEvents(Writer writer) : write_(std::move(writer)) {}

void TOperationalEvents::BiostarOutcome(const std::string& address, const std::string& error) {
  std::lock_guard lock(mutex_);
  const std::string url = Shown(address);
  if (error.empty()) {
    if (biostar_ == Biostar::Refused) {
      write_(EventLevel::Information, "Biostar2 " + url + " accepts the login again");
    } else if (biostar_ == Biostar::Unreachable) {
      write_(EventLevel::Information, "Biostar2 " + url + " is reachable again");
    }
    biostar_ = Biostar::Reachable;
    return;
  }
  TBiostarFailure failure = ClassifyBiostarFailure(error);
  if (failure.kind == TBiostarFailureKind::Refused) {
    if (biostar_ != Biostar::Refused) {
      write_(EventLevel::Error, "Biostar2 " + url + " refused the login: " + error +
                                    " (check \"kivra-userid\" and \"kivra-password\")");
    }
    biostar_ = Biostar::Refused;
  } else if (IsUnreachable(failure.kind)) {
    if (biostar_ != Biostar::Unreachable) {
      write_(EventLevel::Error, "Biostar2 " + url + " unreachable: " + failure.reason);
    }
    biostar_ = Biostar::Unreachable;
  }
  // Other failures come after a good login: the server is there, the state stays.
}

void TOperationalEvents::CameraOutcome(int id, const std::string& address, int failures,
                                       const std::string& error) {
  std::lock_guard lock(mutex_);
  bool& down = camera_down_[id];
  std::string name = "Camera " + std::to_string(id) + " \"" + address + "\"";
  if (failures == 0) {
    if (down) write_(EventLevel::Information, name + " holds the whitelist again");
    down = false;
  } else if (failures >= kCameraDownFailures && !down) {
    write_(EventLevel::Warning,
           name + " failed " + std::to_string(failures) + " times in a row: " + error);
    down = true;
  }
}

void TOperationalEvents::HeldList(bool held) {
  std::lock_guard lock(mutex_);
  if (held_ && !held) {
    write_(EventLevel::Information,
           "WhiteList no longer held: the guard lets the publication through");
  }
  held_ = held;
}
