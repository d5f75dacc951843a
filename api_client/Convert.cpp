/*
 * Turns text into integers, booleans and date-times and back, for data exchanged as JSON. The
 * parsers accept a text only as a whole: a leftover character, an overflow or an empty text raises
 * ApiError quoting the input. Date parsing runs small scanners that share one position, which a
 * scanner moves only when it succeeds. Times are kept as UTC milliseconds since the epoch, so an
 * offset in the text is worked off while reading and writing always ends in Z.
 */
#include "api_client/Convert.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "api_client/Json.h"

namespace api_client {

namespace {

// from_chars takes a minus but no plus, so one leading plus is dropped first: "+5" gives 5, while
// "+-5", "+" and "" are refused. Overflow arrives as an error code and trailing text as a pointer
// short of the end, so "2147483648" as 32 bits and "12a" fail alike.
template <typename Int>
Int ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  Int value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars would accept "-+1"-like forms only through the sign we removed; refuse them.
  if (digits.empty() || (digits.size() != text.size() && digits.front() == '-') ||
      ec != std::errc() || ptr != digits.data() + digits.size()) {
    throw ApiError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

// Only `a` is folded to lower case; `b` must already be lower case or letters in it will not
// match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view t, std::size_t& pos, std::size_t count, unsigned& out) {
  if (pos + count > t.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool Expect(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

// `out` is written only on success. A zone may follow a bare date as well, and the colon inside an
// offset is optional: "+0230" equals "+02:30".
bool ParseIso(std::string_view t, TDateTime& out) {
  using namespace std::chrono;
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (!Digits(t, pos, 4, year) || !Expect(t, pos, '-') || !Digits(t, pos, 2, month) ||
      !Expect(t, pos, '-') || !Digits(t, pos, 2, day)) {
    return false;
  }
  if (pos < t.size() && (t[pos] == 'T' || t[pos] == 't' || t[pos] == ' ')) {
    ++pos;
    if (!Digits(t, pos, 2, hour) || !Expect(t, pos, ':') || !Digits(t, pos, 2, minute)) {
      return false;
    }
    if (pos < t.size() && t[pos] == ':') {
      ++pos;
      if (!Digits(t, pos, 2, second)) return false;
      if (pos < t.size() && (t[pos] == '.' || t[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        unsigned scale = 100;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
          // Each digit weighs a tenth of the one before: ".5" gives 500, and ".1234" gives
          // 100+20+3 because the scale has reached 0 by the fourth digit.
          ms += static_cast<unsigned>(t[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return false;
      }
    }
  }
  int offset_minutes = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int sign = t[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned oh = 0, om = 0;
    if (!Digits(t, pos, 2, oh)) return false;
    if (pos < t.size()) {
      Expect(t, pos, ':');
      if (!Digits(t, pos, 2, om)) return false;
    }
    if (oh > 23 || om > 59) return false;
    offset_minutes = sign * static_cast<int>(oh * 60 + om);
  }
  if (pos != t.size()) return false;
  year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                     std::chrono::day(day)};
  // The calendar check refuses days such as 30 February; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  // Local time minus its offset is UTC: 01:30 at +02:00 becomes 23:30 of the previous day.
  out = time_point_cast<milliseconds>(sys_days(ymd)) + hours(hour) + minutes(minute) +
        seconds(second) + milliseconds(ms) - minutes(offset_minutes);
  return true;
}

}  // namespace

std::int32_t StrToInt(std::string_view text) { return ParseInteger<std::int32_t>(text); }

std::int64_t StrToInt64(std::string_view text) { return ParseInteger<std::int64_t>(text); }

bool StrToBool(std::string_view text) {
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  // strtod needs a terminating NUL, which a string_view does not promise. The JSON grammar is
  // checked first, so "0.0" is false, "2" is true, and "+1", "0x1" or "" is an error.
  std::string copy(text);
  if (!IsJsonNumber(copy)) throw ApiError("'" + copy + "' is not a valid boolean value");
  return std::strtod(copy.c_str(), nullptr) != 0;
}

TDateTime ISO8601ToDate(std::string_view text) {
  TDateTime value{};
  if (!ParseIso(text, value)) {
    throw ApiError("'" + std::string(text) + "' is not a valid date and time");
  }
  return value;
}

std::string DateToISO8601(TDateTime value) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds towards the past, so the time of day stays non-negative
  // before 1970: -1 ms gives 1969-12-31T23:59:59.999Z.
  sys_days days = floor<std::chrono::days>(value);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> time{value - days};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

TDateTime EncodeDateTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second, unsigned millisecond) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // The time parts are added as durations without a range check, so hour 24 yields midnight of the
  // next day.
  return time_point_cast<milliseconds>(sys_days(ymd)) + hours(hour) + minutes(minute) +
         seconds(second) + milliseconds(millisecond);
}

int YearOf(TDateTime value) {
  using namespace std::chrono;
  return static_cast<int>(year_month_day{floor<days>(value)}.year());
}

}  // namespace api_client
