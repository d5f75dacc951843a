#include "sim_answers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace biostar_sim {

void ReadCardLook(const JValue& c, Card& card) {
  card.display_card_id = Text(Member(c, "display_card_id"));
  if (const JValue* t = Member(c, "card_type")) {
    if (const JValue* v = Member(t, "id")) card.type_id = Text(v);
    if (const JValue* v = Member(t, "name")) card.type_name = Text(v);
    if (const JValue* v = Member(t, "type")) card.type_type = Text(v);
  }
}

constexpr const char* kLink = "https://support.supremainc.com/en/support/home";

Refusal Invalid(const std::string& what) { return {400, "20", "Invalid request: " + what}; }
Refusal NotFound(const std::string& what) { return {400, "30", what + " not found."}; }
Refusal Conflict(const std::string& message) { return {400, "40", message}; }

void WriteResponse(JWriter& w, const std::string& code, const std::string& message) {
  w.Key("Response");
  w.StartObject();
  WriteField(w, "code", code);
  WriteField(w, "link", kLink);
  WriteField(w, "message", message);
  w.EndObject();
}

Answer RefusalAnswer(const Refusal& r) {
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  w.StartObject();
  WriteResponse(w, r.code, r.message);
  w.EndObject();
  return {r.status, sb.GetString(), ""};
}

rapidjson::Document Body(const std::string& body) {
  rapidjson::Document doc;
  std::string error;
  if (!ParseJson(body, doc, &error)) throw Invalid("body is not JSON (" + error + ")");
  if (!doc.IsObject()) throw Invalid("body is not a JSON object");
  return doc;
}

const JValue& ObjectMember(const JValue& v, const char* name) {
  const JValue* m = Member(v, name);
  if (m == nullptr || !m->IsObject()) throw Invalid(std::string("\"") + name + "\" object missing");
  return *m;
}

std::optional<std::string> QueryValue(const Query& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

size_t Count(const std::string& text, const char* what) {
  if (text.empty()) return 0;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 100000000)
      throw Invalid(std::string(what) + " is not a count");
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IdLess(const std::string& a, const std::string& b) {
  const bool da = AllDigits(a), db = AllDigits(b);
  if (da != db) return da;
  if (da && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string PercentDecode(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Date(const JValue& v, const char* what) {
  auto d = NormalizeDate(Text(v));
  if (!d) throw Invalid(std::string(what) + " is not a date");
  return *d;
}

std::string NowText() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto dp = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{dp};
  const std::chrono::hh_mm_ss tod{now - dp};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.00Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

std::string NewToken() {
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

std::string GeneratedPlate(size_t m) {
  size_t letters = m / 10000 + 1;
  std::string tail(3, 'A');
  for (int i = 2; i >= 0; --i) {
    tail[static_cast<size_t>(i)] = static_cast<char>('A' + letters % 26);
    letters /= 26;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04zu", m % 10000);
  return buf + tail;
}

void WriteEventUser(JWriter& w, const User& user) {
  w.Key("user_id");
  w.StartObject();
  WriteField(w, "user_id", user.user_id);
  WriteField(w, "name", user.name);
  w.EndObject();
}

void Writers::WriteCard(JWriter& w, const Card& c, bool with_holder) const {
  w.StartObject();
  WriteField(w, "id", c.id);
  WriteField(w, "card_id", c.card_id);
  WriteField(w, "display_card_id", c.display_card_id);
  w.Key("card_type");
  w.StartObject();
  WriteField(w, "id", c.type_id);
  WriteField(w, "name", c.type_name);
  WriteField(w, "type", c.type_type);
  w.EndObject();
  w.Key("wiegand_format_id");
  w.StartObject();
  WriteField(w, "id", c.wiegand_format_id);
  WriteField(w, "name", FormatName(c.wiegand_format_id));
  w.EndObject();
  WriteField(w, "status", c.status);
  WriteField(w, "is_blocked", c.is_blocked);
  WriteField(w, "is_assigned", c.holder.empty() ? "false" : "true");
  WriteField(w, "mobile_card", c.mobile_card);
  if (with_holder && !c.holder.empty()) {
    w.Key("user_id");
    w.StartObject();
    WriteField(w, "user_id", c.holder);
    std::string name;
    if (user_index != nullptr) {
      auto it = user_index->find(c.holder);
      if (it != user_index->end()) name = (*users)[it->second].name;
    }
    WriteField(w, "name", name);
    w.EndObject();
  }
  w.EndObject();
}

void Writers::WriteUser(JWriter& w, const User& u, bool with_cards, const std::string& now,
                        bool cards_as_rows, bool with_card_count, bool with_custom_fields) const {
  w.StartObject();
  WriteField(w, "user_id", u.user_id);
  WriteField(w, "name", u.name);
  WriteField(w, "gender", "0");
  WriteField(w, "email", u.email);
  WriteField(w, "phone", u.phone);
  WriteField(w, "photo_exists", "false");
  WriteField(w, "pin_exists", "false");
  WriteField(w, "password_exists", "false");
  WriteField(w, "updated_count", std::to_string(u.last_modified));
  WriteField(w, "last_modified", std::to_string(u.last_modified));
  WriteField(w, "start_datetime", u.start_datetime);
  WriteField(w, "expiry_datetime", u.expiry_datetime);
  WriteField(w, "security_level", "0");
  w.Key("user_group_id");
  w.StartObject();
  WriteField(w, "id", u.group_id);
  WriteField(w, "name", GroupName(u.group_id));
  w.EndObject();
  WriteField(w, "disabled", u.disabled);
  WriteField(w, "expired", u.expiry_datetime < now ? "true" : "false");
  WriteField(w, "fingerprint_template_count", "0");
  WriteField(w, "face_template_count", "0");
  if (with_card_count) WriteField(w, "card_count", std::to_string(u.cards.size()));
  if (with_custom_fields) {
    w.Key("user_custom_fields");
    w.StartArray();
  }
  for (const auto& f : u.fields) {
    if (!with_custom_fields) break;
    auto it = field_ids.find(f.name);
    const std::string id = it == field_ids.end() ? "" : it->second;
    w.StartObject();
    w.Key("custom_field");
    w.StartObject();
    WriteField(w, "id", id);
    WriteField(w, "name", f.name);
    w.EndObject();
    WriteField(w, "item", f.item);
    w.EndObject();
  }
  if (with_custom_fields) w.EndArray();
  if (with_cards) {
    w.Key("cards");
    if (cards_as_rows) {
      w.StartObject();
      WriteField(w, "total", std::to_string(u.cards.size()));
      w.Key("rows");
    }
    w.StartArray();
    for (const auto& id : u.cards) WriteCard(w, cards[card_index.at(id)], false);
    w.EndArray();
    if (cards_as_rows) w.EndObject();
  }
  w.EndObject();
}

}  // namespace biostar_sim
