/*
 * Converts between system time points and local calendar fields, and writes those fields as text.
 * ToLocal splits a time point into a TLocalTime, which the day arithmetic and the formatters then
 * read; FromLocal goes the other way. TLocalMinute makes the round trip through Text and Parse.
 * The functions keep no state except the one clock that SystemClock hands out.
 */
#include "service/Clock.h"

#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace service {

bool TLocalTime::IsLastDayOfMonth() const {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `&&` binds before `?:`, so only February of a leap year takes 29. The month must be 1..12,
  // since it indexes the table.
  int days = month == 2 && leap ? 29 : kDays[month - 1];
  return day == days;
}

int TLocalTime::NextDayOfMonth() const {
  using namespace std::chrono;
  // Counting in sys_days carries over month and year ends: 28 February 2024 gives 29, 31 December
  // gives 1.
  year_month_day next{sys_days{std::chrono::year{year} / month / day} + days{1}};
  return static_cast<int>(static_cast<unsigned>(next.day()));
}

TLocalMinute TLocalMinute::PlusDays(int days) const {
  using namespace std::chrono;
  year_month_day d{sys_days{std::chrono::year{year} / month / day} + std::chrono::days{days}};
  return {static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
          static_cast<int>(static_cast<unsigned>(d.day())), minute};
}

std::string TLocalMinute::Text() const {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", year, month, day, minute / 60,
                minute % 60);
  return text;
}

bool TLocalMinute::Parse(const std::string& text, TLocalMinute& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char tail = 0;
  // Exactly five conversions means nothing follows the minutes: "2024-01-05 07:30x" also fills
  // `tail`, returns 6 and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) != 5) {
    return false;
  }
  using namespace std::chrono;
  if (!year_month_day{std::chrono::year{y} / mo / d}.ok() || h < 0 || h > 23 || mi < 0 || mi > 59) {
    return false;
  }
  out = {y, mo, d, h * 60 + mi};
  return true;
}

TLocalTime TClock::ToLocal(time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::LocalCalendar(seconds);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // `%` keeps the sign, so a time before 1970 may give -250, which becomes 750.
  if (ms < 0) ms += 1000;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
}

TClock::time_point TClock::FromLocal(int year, int month, int day, int hour, int minute,
                                     int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::shared_ptr<TClock> SystemClock() {
  static auto clock = std::make_shared<TSystemClock>();
  return clock;
}

std::string DateTimeToStr(const TLocalTime& t) {
  char text[32];
  // Milliseconds count too: 00:00:00.500 still prints its time part.
  if (t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0) {
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", t.day, t.month, t.year);
  } else {
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", t.day, t.month, t.year,
                  t.hour, t.minute, t.second);
  }
  return text;
}

std::string FormatYYYYMMDD(const TLocalTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
  return text;
}

std::string FormatYYYYMMDDHHNNSS(const TLocalTime& t) {
  char text[24];
  // Zero-padded fields, largest unit first, make text order follow time order.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

}  // namespace service
