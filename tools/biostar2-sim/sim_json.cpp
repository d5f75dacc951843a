/*
 * Reads and writes the simulator's JSON so that scalars can be handled as text, and brings dates
 * to one UTC form. The two Member overloads chain, so a nested lookup such as Member(Member(v,
 * "parent_id"), "id") yields nullptr at the first gap, and Text turns that into "".
 * WriteAllStrings walks a whole value and leaves its scalars to Text, except null. NormalizeDate
 * stands apart from the JSON part and works on plain text.
 */
#include "sim_json.h"

#include <rapidjson/error/en.h>

#include <chrono>
#include <cstdio>

namespace biostar_sim {

bool ParseJson(const std::string& text, rapidjson::Document& doc, std::string* error) {
  // kParseIterativeFlag keeps deeply nested input from using up the call stack while parsing.
  doc.Parse<kParseFlags>(text.c_str(), text.size());
  if (doc.HasParseError()) {
    if (error != nullptr) {
      *error = std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
               std::to_string(doc.GetErrorOffset());
    }
    return false;
  }
  return true;
}

const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

const rapidjson::Value* Member(const rapidjson::Value* v, const char* name) {
  return v == nullptr ? nullptr : Member(*v, name);
}

std::string Text(const rapidjson::Value& v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  if (v.IsNull()) return "null";
  // Documents parsed with kParseFlags hold their numbers as strings, so the numeric branches
  // matter for values built in code or parsed with other flags.
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsUint64()) return std::to_string(v.GetUint64());
  if (v.IsDouble()) return std::to_string(v.GetDouble());
  return "";
}

std::string Text(const rapidjson::Value* v) { return v == nullptr ? "" : Text(*v); }

void WriteString(JWriter& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void WriteField(JWriter& w, const char* key, std::string_view value) {
  w.Key(key);
  WriteString(w, value);
}

void WriteAllStrings(JWriter& w, const rapidjson::Value& v) {
  if (v.IsObject()) {
    w.StartObject();
    for (const auto& m : v.GetObject()) {
      // The explicit length keeps a key that contains a NUL character whole.
      w.Key(m.name.GetString(), m.name.GetStringLength());
      WriteAllStrings(w, m.value);
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.StartArray();
    for (const auto& e : v.GetArray()) WriteAllStrings(w, e);
    w.EndArray();
  } else if (v.IsNull()) {
    // Null becomes "" here, while Text would give the word "null".
    w.String("");
  } else {
    WriteString(w, Text(v));
  }
}

namespace {

// Reads exactly n decimal digits at pos. It checks the length itself, so callers may pass a
// position past the end, and `out` keeps its old value on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<std::string> NormalizeDate(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test has to come before s[4] and s[7] are read; a bare date of ten characters is
  // enough and means midnight UTC.
  if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  size_t pos = 10;
  int centis = 0;
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    // With a time part, hours, minutes and seconds are all required: 19 characters up to the
    // seconds.
    if (!Digits(s, pos + 1, 2, hour) || s.size() < pos + 9 || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, minute) || s[pos + 6] != ':' || !Digits(s, pos + 7, 2, second)) {
      return std::nullopt;
    }
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Only two fraction digits count and the rest are cut off without rounding: ".129" gives
        // 12, and ".5" gives 5, then 50 below.
        if (digits < 2) centis = centis * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      if (digits == 1) centis *= 10;
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int oh = 0, om = 0;
        size_t mpos = pos + 3;
        if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
        // The colon in the offset is optional, so "+02:00" and "+0200" read alike, but the minutes
        // must be there and must end the text.
        if (mpos < s.size() && s[mpos] == ':') ++mpos;
        if (!Digits(s, mpos, 2, om) || mpos + 2 != s.size()) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  auto t =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  // The offset can move the time into another day, so the date is taken again from the shifted
  // time: 2024-05-01T01:00:00+02:00 becomes 2024-04-30T23:00:00.00Z.
  const auto dp = floor<days>(t);
  const year_month_day out{dp};
  const hh_mm_ss<seconds> tod{duration_cast<seconds>(t - dp)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%02dZ",
                static_cast<int>(out.year()), static_cast<unsigned>(out.month()),
                static_cast<unsigned>(out.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                centis);
  return std::string(buf);
}

}  // namespace biostar_sim
