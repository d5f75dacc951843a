#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/CameraDelivery.h"

namespace service {

// The last card synchronisation run.
struct TSyncReport {
  bool ran = false;
  std::int64_t start_ms = 0, end_ms = 0;
  int users = 0, created = 0, assigned = 0;
  // As the run's counters line: users read and found holding their card (OK),
  // users whose step failed, a refused assignment included (ERRORS), and
  // users left unread as unchanged ("NOT read").
  int ok = 0, errors = 0, skipped = 0;
  int refused = 0;       // assignments Biostar2 refused: those users do not hold their card
  bool failed = false;   // the run itself ended in an error
  bool stopped = false;  // a stop or a pause ended it between two users
  std::string last_error;
};

// The last publication run and the list the cameras must hold.
struct TPublicationReport {
  bool ran = false;
  std::int64_t run_ms = 0;
  bool failed = false;
  std::string last_error;
  TPublicationRecord published;
  bool held = false;
  std::string held_reason;
  std::string held_digest;  // of the held list, as its log line names it
};

struct TCameraReport {
  TCameraDeliveryState state;
  bool holds_current = false;
};

// What the service tells a monitoring system, rewritten in its folder as
// status.json after every cycle. Both service threads update it.
class TStatusReport {
 public:
  explicit TStatusReport(std::int64_t start_ms) : start_ms_(start_ms) {}

  void SetSync(const TSyncReport& r);
  void SetPublication(const TPublicationReport& r);
  TPublicationReport Publication() const;
  void SetCameras(std::vector<TCameraReport> cameras);
  void SetNextRun(int day, int minute);
  TSyncReport Sync() const;
  // Whether the schedule can run: empty `problem` when it can. True when this changed.
  bool SetReadiness(const std::string& problem);
  // The event stream's state ("connected", "not connected", "connection lost",
  // "off", "paused") and why; true when this changed.
  bool SetEventStream(const std::string& state, const std::string& detail);
  // Why the stored trusted server certificate is outside its dates; empty when it is not.
  void SetTrustProblem(const std::string& problem);

  std::string Json() const;
  // A temporary file renamed over the old one: a reader never sees half a file.
  void Write(const std::string& folder) const;

 private:
  mutable std::mutex mutex_;
  mutable std::mutex write_mutex_;  // both threads write the one temporary file
  std::int64_t start_ms_;
  TSyncReport sync_;
  TPublicationReport publication_;
  std::vector<TCameraReport> cameras_;
  int next_day_ = 0, next_minute_ = -1;
  int ready_ = -1;  // -1 not checked yet
  std::string not_ready_;
  std::string stream_state_, stream_detail_;
  std::int64_t stream_since_ms_ = 0;
  std::string trust_problem_;
};

// "yyyy-mm-dd hh:nn:ss" in local time; empty for 0.
std::string LocalTimeText(std::int64_t unix_ms);
std::int64_t UnixMs(std::chrono::system_clock::time_point t);

}  // namespace service
