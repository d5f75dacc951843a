#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace service {

// Local calendar time as the scheduler and the log writer see it.
struct TLocalTime {
  int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0, millisecond = 0;

  int MinuteOfDay() const { return hour * 60 + minute; }
  // Day of the month of the next calendar day: a date, never 24 hours, since
  // a day of 23 or 25 hours at a clock change would give the wrong one.
  int NextDayOfMonth() const;
  bool IsLastDayOfMonth() const;
};

// A minute of a local calendar day, such as when a task is next due; later
// minutes compare greater.
struct TLocalMinute {
  int year = 0, month = 0, day = 0;
  int minute = 0;  // of the day, 0..1439

  static TLocalMinute Of(const TLocalTime& t) { return {t.year, t.month, t.day, t.MinuteOfDay()}; }
  TLocalMinute PlusDays(int days) const;
  auto operator<=>(const TLocalMinute&) const = default;
  // "yyyy-mm-dd hh:nn", as the configuration key keeps it.
  std::string Text() const;
  // False when `text` is not such a minute.
  static bool Parse(const std::string& text, TLocalMinute& out);
};

// Where the service reads the time; tests set it.
class TClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using steady_point = std::chrono::steady_clock::time_point;
  virtual ~TClock() = default;
  virtual time_point Now() const = 0;
  // What every wait is measured on: never stepped, whatever the wall clock does.
  virtual steady_point Steady() const = 0;

  TLocalTime LocalNow() const { return ToLocal(Now()); }
  static TLocalTime ToLocal(time_point t);
  static time_point FromLocal(int year, int month, int day, int hour, int minute, int second = 0);
};

class TSystemClock : public TClock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  steady_point Steady() const override { return std::chrono::steady_clock::now(); }
};

// Set() steps the wall clock alone, as NTP or a resumed machine does;
// Advance() lets time pass on both clocks.
class TFakeClock : public TClock {
 public:
  explicit TFakeClock(time_point start) : now_(start) {}
  time_point Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  steady_point Steady() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void Set(time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Time that passes on the monotonic clock alone: a suspended machine's
  // wall clock is put right only when it wakes.
  void AdvanceSteady(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_;
  steady_point steady_{};
};

std::shared_ptr<TClock> SystemClock();

// "dd/mm/yyyy hh:nn:ss"; at exactly midnight the time part is left out.
std::string DateTimeToStr(const TLocalTime& t);
// Digits only, for file names: "yyyymmdd" and "yyyymmddhhnnss".
std::string FormatYYYYMMDD(const TLocalTime& t);
std::string FormatYYYYMMDDHHNNSS(const TLocalTime& t);

}  // namespace service
