#include "service/StatusReport.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "api_client/Json.h"
#include "common/AppIdentity.h"
#include "platform/local_time.h"
#include "platform/output_file.h"
#include "platform/path_text.h"

using api_client::JsonBuilder;

std::int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string LocalTimeText(std::int64_t unix_ms) {
  if (unix_ms == 0) return "";
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm = platform::LocalCalendar(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

void TStatusReport::SetSync(const TSyncReport& r) {
  std::lock_guard lock(mutex_);
  sync_ = r;
}

void TStatusReport::SetPublication(const TPublicationReport& r) {
  std::lock_guard lock(mutex_);
  publication_ = r;
}

TPublicationReport TStatusReport::Publication() const {
  std::lock_guard lock(mutex_);
  return publication_;
}

void TStatusReport::SetCameras(std::vector<TCameraReport> cameras) {
  std::lock_guard lock(mutex_);
  cameras_ = std::move(cameras);
}

void TStatusReport::SetNextRun(int day, int minute) {
  std::lock_guard lock(mutex_);
  next_day_ = day;
  next_minute_ = minute;
}

TSyncReport TStatusReport::Sync() const {
  std::lock_guard lock(mutex_);
  return sync_;
}

bool TStatusReport::SetReadiness(const std::string& problem) {
  std::lock_guard lock(mutex_);
  int ready = problem.empty() ? 1 : 0;
  if (ready == ready_ && problem == not_ready_) return false;
  ready_ = ready;
  not_ready_ = problem;
  return true;
}

bool TStatusReport::SetEventStream(const std::string& state, const std::string& detail) {
  std::lock_guard lock(mutex_);
  if (state == stream_state_ && detail == stream_detail_) return false;
  if (state != stream_state_) {
    stream_since_ms_ = UnixMs(std::chrono::system_clock::now());
  }
  stream_state_ = state;
  stream_detail_ = detail;
  return true;
}

void TStatusReport::SetTrustProblem(const std::string& problem) {
  std::lock_guard lock(mutex_);
  trust_problem_ = problem;
}

std::string TStatusReport::Json() const {
  std::lock_guard lock(mutex_);
  JsonBuilder b;
  auto time = [&b](const char* key, std::int64_t ms) {
    b.Key(key);
    if (ms == 0) {
      b.Null();
    } else {
      b.String(LocalTimeText(ms));
    }
  };
  b.StartObject();
  b.Key("version").String(common::AppVersion);
  time("started", start_ms_);

  b.Key("ready");
  if (ready_ < 0) {
    b.Null();
  } else {
    b.Bool(ready_ == 1);
  }
  b.Key("not_ready").String(not_ready_);

  b.Key("synchronisation");
  if (!sync_.ran) {
    b.Null();
  } else {
    b.StartObject();
    time("start", sync_.start_ms);
    time("end", sync_.end_ms);
    b.Key("users").Int(sync_.users);
    b.Key("cards_created").Int(sync_.created);
    b.Key("cards_assigned").Int(sync_.assigned);
    b.Key("errors").Int(sync_.errors);
    b.Key("users_ok").Int(sync_.ok);
    b.Key("users_not_read").Int(sync_.skipped);
    b.Key("assignments_refused").Int(sync_.refused);
    b.Key("failed").Bool(sync_.failed);
    b.Key("stopped").Bool(sync_.stopped);
    b.Key("last_error").String(sync_.last_error);
    b.EndObject();
  }

  b.Key("publication").StartObject();
  time("last_run", publication_.run_ms);
  b.Key("failed").Bool(publication_.failed);
  b.Key("last_error").String(publication_.last_error);
  time("time", publication_.published.time_ms);
  b.Key("plates").Int(publication_.published.plates);
  b.Key("digest").String(publication_.published.digest);
  b.Key("dated_copy").String(publication_.published.dated_copy);
  b.Key("held").Bool(publication_.held);
  b.Key("held_reason").String(publication_.held_reason);
  b.Key("held_digest").String(publication_.held_digest);
  b.EndObject();

  b.Key("cameras").StartArray();
  for (const auto& c : cameras_) {
    b.StartObject();
    b.Key("id").Int(c.state.camera_id);
    b.Key("address").String(c.state.comm_ip);
    b.Key("holds_current_list").Bool(c.holds_current);
    time("last_attempt", c.state.last_attempt_ms);
    time("last_success", c.state.last_success_ms);
    b.Key("failures_in_a_row").Int(c.state.failures);
    b.Key("last_error").String(c.state.last_error);
    b.EndObject();
  }
  b.EndArray();

  b.Key("trusted_certificate_problem");
  if (trust_problem_.empty()) {
    b.Null();
  } else {
    b.String(trust_problem_);
  }

  b.Key("event_stream");
  if (stream_state_.empty()) {
    b.Null();
  } else {
    b.StartObject();
    b.Key("state").String(stream_state_);
    b.Key("detail").String(stream_detail_);
    time("since", stream_since_ms_);
    b.EndObject();
  }

  b.Key("next_run");
  if (next_minute_ < 0) {
    b.Null();
  } else {
    char text[48];
    std::snprintf(text, sizeof text, "day %.2d at %.2d:%.2d", next_day_, next_minute_ / 60,
                  next_minute_ % 60);
    b.String(text);
  }
  b.EndObject();
  return b.str();
}

void TStatusReport::Write(const std::string& folder) const {
  // One lock over the picture and its write: an older picture never replaces a newer one.
  std::lock_guard lock(write_mutex_);
  std::string text = Json() + "\n";
  std::string final_path = folder + "status.json";
  // A fresh name nothing else can have made: nothing planted under a known name is written through.
  std::error_code error;
  platform::OutputFile out =
      platform::OutputFile::CreateUnique(platform::Utf8Path(final_path + "."), error);
  if (error) {
    throw std::runtime_error("Cannot write " + final_path + ".XXXXXX: " + error.message());
  }
  // Owner and group only (on Windows the folder's permissions): the file names the cameras'
  // addresses.
  bool ok = !out.Write(text);
  ok = !out.Sync() && ok;
  ok = !out.Close() && ok;
  // A monitoring check reads this file, and only this one, of the service's folder.
  ok = ok && !platform::LetMonitoringRead(out.Path());
  if (!ok || platform::RenameOver(out.Path(), platform::Utf8Path(final_path))) {
    std::error_code ignored;
    std::filesystem::remove(out.Path(), ignored);
    throw std::runtime_error("Cannot write " + final_path);
  }
}
