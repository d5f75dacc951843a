#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/event_log.h"

namespace service {

// What an administrator must hear of without reading the service's log: a
// refused login, Biostar2 out of reach, a camera failing again and again, a
// held whitelist, and each recovery. One event log entry per change of state,
// never one per attempt. Both service threads report here.
class TOperationalEvents {
 public:
  using Writer = std::function<void(platform::EventLevel, const std::string&)>;
  // Failures in a row after which a camera counts as down.
  static constexpr int kCameraDownFailures = 3;

  TOperationalEvents();  // writes to the event log
  explicit TOperationalEvents(Writer writer);

  // A Biostar2 run or login ended: `error` empty when it went through.
  void BiostarOutcome(const std::string& url, const std::string& error);
  // A camera's attempt ended with `failures` in a row (0 after a success).
  void CameraOutcome(int id, const std::string& address, int failures, const std::string& error);
  // The guard holds a list (its warning is written where it is decided) or no longer does.
  void HeldList(bool held);

 private:
  enum class Biostar { Unknown, Reachable, Refused, Unreachable };

  std::mutex mutex_;
  Writer write_;
  Biostar biostar_ = Biostar::Unknown;
  std::map<int, bool> camera_down_;
  bool held_ = false;
};

}  // namespace service
