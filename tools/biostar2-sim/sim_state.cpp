#include "sim_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "sim_json.h"

namespace biostar_sim {

namespace {

// The display number and card type of a card object, where it gives them.
void ReadCardLook(const JValue& c, Card& card) {
  card.display_card_id = Text(Member(c, "display_card_id"));
  if (const JValue* t = Member(c, "card_type")) {
    if (const JValue* v = Member(t, "id")) card.type_id = Text(v);
    if (const JValue* v = Member(t, "name")) card.type_name = Text(v);
    if (const JValue* v = Member(t, "type")) card.type_type = Text(v);
  }
}

constexpr const char* kLink = "https://support.supremainc.com/en/support/home";
using Query = std::multimap<std::string, std::string>;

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

// Starts an answer object; Finish() adds the success "Response" and closes it.
struct Out {
  rapidjson::StringBuffer sb;
  JWriter w{sb};
  Out() { w.StartObject(); }
  Answer Finish() {
    WriteResponse(w, "0", "Success");
    w.EndObject();
    return {200, sb.GetString(), ""};
  }
};

// An answer {"<name>": {"total": ..., "rows": [...]}} with its "Response".
template <typename Rows>
Answer Collection(const char* name, const std::string& total, Rows write_rows) {
  Out out;
  out.w.Key(name);
  out.w.StartObject();
  WriteField(out.w, "total", total);
  out.w.Key("rows");
  out.w.StartArray();
  write_rows(out.w);
  out.w.EndArray();
  out.w.EndObject();
  return out.Finish();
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

// Numeric ids sort as numbers, others as text after them.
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

// Plate m of the generated users: 4 digits, then 3 letters counting m / 10000 + 1 from AAA.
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

// Event type codes of the events the simulator records by itself; the user
// codes are the real server's ENROLL_SUCCESS, UPDATE_SUCCESS and DELETE_SUCCESS.
constexpr const char* kUserCreated = "8192";
constexpr const char* kUserChanged = "8704";
constexpr const char* kUserDeleted = "9216";
constexpr const char* kCardCreated = "20480";

void WriteEventUser(JWriter& w, const User& user) {
  w.Key("user_id");
  w.StartObject();
  WriteField(w, "user_id", user.user_id);
  WriteField(w, "name", user.name);
  w.EndObject();
}

}  // namespace

State::State() {
  raw_.SetObject();
  auto& a = raw_.GetAllocator();
  for (const char* name : {"wiegand_formats", "event_types", "devices", "doors", "events"}) {
    raw_.AddMember(rapidjson::Value(name, a), rapidjson::Value(rapidjson::kArrayType), a);
  }
}

// ---------------------------------------------------------------------------------------------
// Seed

void State::LoadSeed(const std::string& text) {
  try {
    LoadSeedDocument(text);
  } catch (const Refusal& r) {
    throw std::runtime_error(r.message);
  }
  for (const auto& e : raw_["events"].GetArray()) {
    const std::string id = Text(Member(e, "id"));
    if (AllDigits(id) && id.size() < 19) {
      next_event_id_ = std::max(next_event_id_, static_cast<std::uint64_t>(std::stoull(id)) + 1);
    }
  }
}

void State::LoadSeedDocument(const std::string& text) {
  rapidjson::Document doc;
  std::string error;
  if (!ParseJson(text, doc, &error)) throw std::runtime_error("seed is not JSON: " + error);
  if (!doc.IsObject()) throw std::runtime_error("seed is not a JSON object");
  auto& a = raw_.GetAllocator();

  if (const JValue* logins = Member(doc, "logins"); logins != nullptr && logins->IsArray()) {
    for (const auto& l : logins->GetArray()) {
      Account login;
      login.login_id = Text(Member(l, "login_id"));
      login.password = Text(Member(l, "password"));
      if (const JValue* v = Member(l, "user_id")) login.user_id = Text(v);
      if (const JValue* v = Member(l, "name")) login.name = Text(v);
      if (login.login_id.empty()) throw std::runtime_error("a login without login_id");
      logins_.push_back(login);
    }
  }
  if (logins_.empty()) logins_.push_back({"admin", "admin"});

  groups_.push_back({"1", "All Users", ""});
  if (const JValue* groups = Member(doc, "user_groups"); groups != nullptr && groups->IsArray()) {
    for (const auto& g : groups->GetArray()) {
      Group group{Text(Member(g, "id")), Text(Member(g, "name")),
                  Text(Member(Member(g, "parent_id"), "id"))};
      if (group.id.empty()) throw std::runtime_error("a user group without id");
      if (group.id == "1") {
        if (!group.name.empty()) groups_[0].name = group.name;
        continue;
      }
      if (FindGroup(group.id) != nullptr)
        throw std::runtime_error("user group " + group.id + " twice");
      if (group.parent_id.empty() || group.parent_id == "0") group.parent_id = "1";
      groups_.push_back(group);
      if (AllDigits(group.id))
        next_group_id_ =
            std::max(next_group_id_, static_cast<std::uint64_t>(std::stoull(group.id)) + 1);
    }
    for (const auto& g : groups_) {
      if (!g.parent_id.empty() && FindGroup(g.parent_id) == nullptr) {
        throw std::runtime_error("user group " + g.id + " has an unknown parent");
      }
    }
  }

  for (const char* name : {"wiegand_formats", "event_types", "devices", "doors", "events"}) {
    const JValue* list = Member(doc, name);
    if (list == nullptr) continue;
    if (!list->IsArray()) throw std::runtime_error(std::string(name) + " is not an array");
    raw_[name].CopyFrom(*list, a);
  }
  if (Member(doc, "wiegand_formats") == nullptr) {
    rapidjson::Document formats;
    ParseJson(
        R"([{"id":"0","name":"26 bit SIA Standard-H10301","description":"26 bit SIA Standard-H10301","length":"26"},)"
        R"({"id":"1","name":"HID 37 bit-H10302","description":"HID 37 bit-H10302","length":"37"}])",
        formats);
    raw_["wiegand_formats"].CopyFrom(formats, a);
  }

  if (const JValue* cards = Member(doc, "cards"); cards != nullptr && cards->IsArray()) {
    for (const auto& c : cards->GetArray()) {
      Card card;
      card.id = Text(Member(c, "id"));
      card.card_id = Text(Member(c, "card_id"));
      ReadCardLook(c, card);
      if (const JValue* v = Member(Member(c, "wiegand_format_id"), "id"))
        card.wiegand_format_id = Text(v);
      if (const JValue* v = Member(c, "status")) card.status = Text(v);
      if (const JValue* v = Member(c, "is_blocked")) card.is_blocked = Text(v);
      if (const JValue* v = Member(c, "mobile_card")) card.mobile_card = Text(v);
      AddCard(card);
    }
  }

  if (const JValue* users = Member(doc, "users"); users != nullptr && users->IsArray()) {
    for (const auto& u : users->GetArray()) LoadUserFromSeed(u, false);
  }
  if (const JValue* g = Member(doc, "generate"); g != nullptr && g->IsObject()) Generate(*g);
}

std::string State::NextCardId() {
  while (card_index_.count(std::to_string(next_card_id_)) != 0) ++next_card_id_;
  return std::to_string(next_card_id_++);
}

std::string State::AddCard(Card card) {
  if (card.card_id.empty()) throw std::runtime_error("a card without card_id");
  if (card_by_number_.count(card.card_id) != 0) {
    throw std::runtime_error("card number " + card.card_id + " twice");
  }
  if (card.id.empty()) card.id = NextCardId();
  if (card_index_.count(card.id) != 0)
    throw std::runtime_error("card record id " + card.id + " twice");
  if (AllDigits(card.id))
    next_card_id_ = std::max(next_card_id_, static_cast<std::uint64_t>(std::stoull(card.id)) + 1);
  if (card.display_card_id.empty()) card.display_card_id = card.card_id;
  card_index_[card.id] = cards_.size();
  card_by_number_[card.card_id] = card.id;
  cards_.push_back(std::move(card));
  return cards_.back().id;
}

void State::LoadUserFromSeed(const JValue& v, bool replace) {
  if (!v.IsObject()) throw std::runtime_error("a user is not an object");
  User user;
  user.user_id = Text(Member(v, "user_id"));
  if (user.user_id.empty()) throw std::runtime_error("a user without user_id");
  const bool exists = user_index_.count(user.user_id) != 0;
  if (exists && !replace) throw std::runtime_error("user " + user.user_id + " twice");
  user.name = Text(Member(v, "name"));
  user.email = Text(Member(v, "email"));
  user.phone = Text(Member(v, "phone"));
  if (const JValue* g = Member(Member(v, "user_group_id"), "id")) user.group_id = Text(g);
  if (FindGroup(user.group_id) == nullptr) {
    throw std::runtime_error("user " + user.user_id + " has an unknown user group");
  }
  if (const JValue* d = Member(v, "disabled")) user.disabled = Text(d);
  try {
    if (const JValue* d = Member(v, "start_datetime"))
      user.start_datetime = Date(*d, "start_datetime");
    if (const JValue* d = Member(v, "expiry_datetime"))
      user.expiry_datetime = Date(*d, "expiry_datetime");
  } catch (const Refusal& r) {
    throw std::runtime_error("user " + user.user_id + ": " + r.message);
  }
  if (const JValue* f = Member(v, "user_custom_fields"); f != nullptr && f->IsArray()) {
    for (const auto& e : f->GetArray()) {
      std::string name = Text(Member(Member(e, "custom_field"), "name"));
      if (!name.empty()) user.fields.push_back({name, Text(Member(e, "item"))});
    }
  }
  if (const JValue* f = Member(v, "custom_fields"); f != nullptr && f->IsObject()) {
    for (const auto& m : f->GetObject()) user.fields.push_back({m.name.GetString(), Text(m.value)});
  }

  // Cards: check everything before the first change, so a bad user leaves the state as it was.
  std::vector<std::string> ids;
  std::vector<Card> fresh;
  std::unordered_set<std::string> fresh_numbers;
  if (const JValue* cards = Member(v, "cards"); cards != nullptr && cards->IsArray()) {
    for (const auto& c : cards->GetArray()) {
      const std::string id = Text(Member(c, "id"));
      if (!id.empty() && card_index_.count(id) != 0) {
        const Card& card = cards_[card_index_.at(id)];
        if (!card.holder.empty() && card.holder != user.user_id) {
          throw std::runtime_error("card " + id + " is already assigned to user " + card.holder);
        }
        ids.push_back(id);
        continue;
      }
      Card card;
      card.id = id;
      card.card_id = Text(Member(c, "card_id"));
      if (card.card_id.empty()) {
        throw std::runtime_error("user " + user.user_id +
                                 ": a card neither known nor with card_id");
      }
      if (card_by_number_.count(card.card_id) != 0 || !fresh_numbers.insert(card.card_id).second) {
        throw std::runtime_error("card number " + card.card_id + " twice");
      }
      ReadCardLook(c, card);
      if (const JValue* x = Member(Member(c, "wiegand_format_id"), "id"))
        card.wiegand_format_id = Text(x);
      fresh.push_back(card);
    }
  }
  for (auto& card : fresh) ids.push_back(AddCard(std::move(card)));
  RegisterFields(user);

  if (exists) {
    User& old = users_[user_index_.at(user.user_id)];
    AssignCards(old, {});
    user.last_modified = ++modification_;
    old = std::move(user);
    AssignCards(old, ids);
  } else {
    user.last_modified = ++modification_;
    user_index_[user.user_id] = users_.size();
    users_.push_back(std::move(user));
    AssignCards(users_.back(), ids);
  }
}

void State::Generate(const JValue& g) {
  const size_t count = Count(Text(Member(g, "users")), "generate.users");
  size_t first = 1;
  if (const JValue* v = Member(g, "first_user_id")) first = Count(Text(v), "first_user_id");
  std::string group = "1";
  if (const JValue* v = Member(g, "group_id")) group = Text(v);
  if (FindGroup(group) == nullptr) throw std::runtime_error("generate.group_id is unknown");
  const bool with_plate = Text(Member(g, "with_plate")) == "true";
  const bool with_card = Text(Member(g, "with_card")) == "true";
  std::string field = "Matrícula";
  if (const JValue* v = Member(g, "plate_field")) field = Text(v);
  size_t per_user = 1;
  if (const JValue* v = Member(g, "plates_per_user")) per_user = Count(Text(v), "plates_per_user");
  const std::string prefix = Text(Member(g, "card_id_prefix"));

  users_.reserve(users_.size() + count);
  size_t plate = 0;
  for (size_t n = 0; n < count; ++n) {
    User user;
    user.user_id = std::to_string(first + n);
    if (user_index_.count(user.user_id) != 0) {
      throw std::runtime_error("generated user " + user.user_id + " exists already");
    }
    user.name = "User " + user.user_id;
    user.group_id = group;
    if (with_plate) {
      std::string value;
      for (size_t j = 0; j < per_user; ++j) {
        if (j != 0) value += ", ";
        value += GeneratedPlate(plate++);
      }
      user.fields.push_back({field, value});
    }
    RegisterFields(user);
    user.last_modified = ++modification_;
    user_index_[user.user_id] = users_.size();
    users_.push_back(std::move(user));
    if (with_card) {
      Card card;
      card.card_id = prefix + users_.back().user_id;
      AssignCards(users_.back(), {AddCard(card)});
    }
  }
}

void State::RegisterFields(const User& user) {
  for (const auto& f : user.fields) {
    if (field_ids_.count(f.name) == 0) field_ids_[f.name] = std::to_string(field_ids_.size() + 1);
  }
}

void State::AssignCards(User& user, const std::vector<std::string>& cards) {
  for (const auto& id : user.cards) {
    auto it = card_index_.find(id);
    if (it != card_index_.end()) cards_[it->second].holder.clear();
  }
  user.cards = cards;
  for (const auto& id : user.cards) cards_[card_index_.at(id)].holder = user.user_id;
}

void State::RebuildUserIndex() {
  user_index_.clear();
  for (size_t i = 0; i < users_.size(); ++i) user_index_[users_[i].user_id] = i;
}

void State::RemoveUserAt(size_t index) {
  AssignCards(users_[index], {});
  users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(index));
  RebuildUserIndex();
}

const Group* State::FindGroup(const std::string& id) const {
  for (const auto& g : groups_) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

User* State::FindUser(const std::string& user_id) {
  auto it = user_index_.find(user_id);
  return it == user_index_.end() ? nullptr : &users_[it->second];
}

std::vector<size_t> State::UsersInGroupTree(const std::string& group_id) const {
  std::unordered_set<std::string> tree{group_id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& g : groups_) {
      if (tree.count(g.id) == 0 && tree.count(g.parent_id) != 0) grew = tree.insert(g.id).second;
    }
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < users_.size(); ++i) {
    if (tree.count(users_[i].group_id) != 0) out.push_back(i);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing records

namespace {

struct Writers {
  const std::vector<Group>& groups;
  const std::vector<Card>& cards;
  const std::unordered_map<std::string, size_t>& card_index;
  const std::unordered_map<std::string, std::string>& field_ids;
  const JValue& formats;
  const std::unordered_map<std::string, size_t>* user_index;
  const std::vector<User>* users;

  std::string GroupName(const std::string& id) const {
    for (const auto& g : groups) {
      if (g.id == id) return g.name;
    }
    return "";
  }

  std::string FormatName(const std::string& id) const {
    for (const auto& f : formats.GetArray()) {
      if (Text(Member(f, "id")) == id) return Text(Member(f, "name"));
    }
    return "";
  }

  void WriteCard(JWriter& w, const Card& c, bool with_holder) const {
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

  void WriteUser(JWriter& w, const User& u, bool with_cards, const std::string& now) const {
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
    WriteField(w, "card_count", std::to_string(u.cards.size()));
    w.Key("user_custom_fields");
    w.StartArray();
    for (const auto& f : u.fields) {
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
    w.EndArray();
    if (with_cards) {
      w.Key("cards");
      w.StartArray();
      for (const auto& id : u.cards) WriteCard(w, cards[card_index.at(id)], false);
      w.EndArray();
    }
    w.EndObject();
  }
};

}  // namespace

#define SIM_WRITERS                                                                          \
  Writers {                                                                                  \
    groups_, cards_, card_index_, field_ids_, raw_["wiegand_formats"], &user_index_, &users_ \
  }

// ---------------------------------------------------------------------------------------------
// API

Answer State::Handle(const std::string& method, const std::string& path, const Query& query,
                     const std::string& body, const std::string& session_id) {
  try {
    if (path == "login" && method == "POST") return Login(body);
    if (session_id.empty() || sessions_.count(session_id) == 0) {
      return RefusalAnswer({401, "10", "Login required."});
    }
    if (path == "logout" && method == "POST") {
      sessions_.erase(session_id);
      return Out().Finish();
    }
    if (path == "users") {
      if (method == "GET") return ListUsers(query);
      if (method == "POST") return AddUser(body);
      if (method == "DELETE") return DeleteUsers(query);
    }
    if (path.rfind("users/", 0) == 0 && path.size() > 6 && path.find('/', 6) == std::string::npos) {
      const std::string id = PercentDecode(path.substr(6));
      if (method == "GET") return GetUser(id);
      if (method == "PUT") return UpdateUser(id, body);
    }
    if (path == "v2/users/search" && method == "POST") return SearchUsers(body);
    if (path == "cards") {
      if (method == "GET") return ListCards(query);
      if (method == "POST") return CreateCards(body);
    }
    if (path == "cards/wiegand_formats" && method == "GET") {
      return RawCollection("WiegandFormatCollection", raw_["wiegand_formats"], 0);
    }
    if (path == "event_types" && method == "GET") {
      return RawCollection("EventTypeCollection", raw_["event_types"], 0);
    }
    if (path == "devices" && method == "GET")
      return RawCollection("DeviceCollection", raw_["devices"], 0);
    if (path == "user_groups") {
      if (method == "GET") return ListGroups(body, false);
      if (method == "POST") return AddGroup(body);
    }
    if (path == "v2/user_groups/search" && method == "POST") return ListGroups(body, true);
    if (path == "v2/doors/search" && method == "POST") return SearchDoors(body);
    if (path == "doors/open" && method == "POST") return OpenDoors(body);
    if (path == "events/search" && method == "POST") return SearchEvents(body);
    if ((path == "events/start" || path == "events/stop") && method == "POST")
      return Out().Finish();
    return RefusalAnswer({404, "404", "Not found."});
  } catch (const Refusal& r) {
    return RefusalAnswer(r);
  }
}

Answer State::Login(const std::string& body) {
  const auto doc = Body(body);
  const JValue* user = Member(doc, "User");
  const std::string login_id = Text(Member(user, "login_id"));
  const std::string password = Text(Member(user, "password"));
  const Account* found = nullptr;
  for (const auto& l : logins_) {
    if (!login_id.empty() && l.login_id == login_id && l.password == password) found = &l;
  }
  if (found == nullptr)
    throw Refusal{400, "101", "Failed to login for invalid username or password"};
  Out out;
  out.w.Key("User");
  out.w.StartObject();
  WriteField(out.w, "user_id", found->user_id);
  WriteField(out.w, "name", found->name);
  WriteField(out.w, "login_id", found->login_id);
  out.w.Key("user_group_id");
  out.w.StartObject();
  WriteField(out.w, "id", "1");
  WriteField(out.w, "name", groups_[0].name);
  out.w.EndObject();
  WriteField(out.w, "disabled", "false");
  out.w.EndObject();
  Answer answer = out.Finish();
  answer.session_id = NewToken();
  sessions_.insert(answer.session_id);
  return answer;
}

Answer State::UsersPage(std::vector<size_t> matching, const std::string& order_by, size_t offset,
                        size_t limit) {
  if (!order_by.empty()) {
    const auto colon = order_by.find(':');
    const std::string column = order_by.substr(0, colon);
    const bool descending = colon != std::string::npos && order_by.substr(colon + 1) == "true";
    auto key = [&](size_t i) -> const std::string& {
      return column == "name" ? users_[i].name : users_[i].user_id;
    };
    std::stable_sort(matching.begin(), matching.end(), [&](size_t a, size_t b) {
      return descending ? IdLess(key(b), key(a)) : IdLess(key(a), key(b));
    });
  }
  const auto writers = SIM_WRITERS;
  const std::string now = NowText();
  return Collection("UserCollection", std::to_string(matching.size()), [&](JWriter& w) {
    const size_t end = limit == 0 ? matching.size() : std::min(matching.size(), offset + limit);
    for (size_t i = offset; i < end; ++i) writers.WriteUser(w, users_[matching[i]], false, now);
  });
}

Answer State::ListUsers(const Query& query) {
  const std::string group = QueryValue(query, "group_id").value_or("1");
  if (FindGroup(group) == nullptr) throw NotFound("User group");
  std::vector<size_t> matching = UsersInGroupTree(group);
  if (auto lm = QueryValue(query, "last_modified")) {
    const auto since = static_cast<std::int64_t>(Count(*lm, "last_modified"));
    std::erase_if(matching, [&](size_t i) { return users_[i].last_modified < since; });
  }
  return UsersPage(std::move(matching), QueryValue(query, "order_by").value_or(""),
                   Count(QueryValue(query, "offset").value_or(""), "offset"),
                   Count(QueryValue(query, "limit").value_or(""), "limit"));
}

Answer State::SearchUsers(const std::string& body) {
  const auto doc = Body(body);
  std::string group = Text(Member(doc, "user_group_id"));
  if (group.empty()) group = "1";
  if (FindGroup(group) == nullptr) throw NotFound("User group");
  std::vector<size_t> matching = UsersInGroupTree(group);
  const std::string needle = Lower(Text(Member(doc, "search_text")));
  if (!needle.empty()) {
    std::erase_if(matching, [&](size_t i) {
      const User& u = users_[i];
      return Lower(u.user_id).find(needle) == std::string::npos &&
             Lower(u.name).find(needle) == std::string::npos &&
             Lower(u.email).find(needle) == std::string::npos;
    });
  }
  return UsersPage(std::move(matching), Text(Member(doc, "order_by")),
                   Count(Text(Member(doc, "offset")), "offset"),
                   Count(Text(Member(doc, "limit")), "limit"));
}

Answer State::GetUser(const std::string& user_id) {
  const User* user = FindUser(user_id);
  if (user == nullptr) throw NotFound("User");
  Out out;
  out.w.Key("User");
  SIM_WRITERS.WriteUser(out.w, *user, true, NowText());
  return out.Finish();
}

std::vector<std::string> State::ResolveCards(const JValue& cards,
                                             const std::string& user_id) const {
  if (!cards.IsArray()) throw Invalid("\"cards\" is not an array");
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& c : cards.GetArray()) {
    const std::string id = Text(Member(c, "id"));
    auto it = card_index_.find(id);
    if (it == card_index_.end()) throw NotFound("Card " + id);
    const Card& card = cards_[it->second];
    if (!card.holder.empty() && card.holder != user_id) {
      throw Conflict("Card is already assigned to another user.");
    }
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

Answer State::AddUser(const std::string& body) {
  const auto doc = Body(body);
  const JValue& v = ObjectMember(doc, "User");
  User user;
  user.user_id = Text(Member(v, "user_id"));
  if (user.user_id.empty()) throw Invalid("\"user_id\" missing");
  if (user_index_.count(user.user_id) != 0) throw Conflict("User ID already exists.");
  user.name = Text(Member(v, "name"));
  user.email = Text(Member(v, "email"));
  user.phone = Text(Member(v, "phone"));
  if (const JValue* g = Member(Member(v, "user_group_id"), "id")) user.group_id = Text(g);
  if (FindGroup(user.group_id) == nullptr) throw NotFound("User group");
  if (const JValue* d = Member(v, "disabled")) user.disabled = Text(d);
  if (const JValue* d = Member(v, "start_datetime"))
    user.start_datetime = Date(*d, "start_datetime");
  if (const JValue* d = Member(v, "expiry_datetime"))
    user.expiry_datetime = Date(*d, "expiry_datetime");
  std::vector<std::string> cards;
  if (const JValue* c = Member(v, "cards")) cards = ResolveCards(*c, user.user_id);
  user.last_modified = ++modification_;
  user_index_[user.user_id] = users_.size();
  users_.push_back(std::move(user));
  AssignCards(users_.back(), cards);
  RecordApiEvent(kUserCreated, [&](JWriter& w) { WriteEventUser(w, users_.back()); });
  return Collection("UserCollection", "1", [&](JWriter& w) {
    w.StartObject();
    WriteField(w, "user_id", users_.back().user_id);
    w.EndObject();
  });
}

Answer State::UpdateUser(const std::string& user_id, const std::string& body) {
  User* user = FindUser(user_id);
  if (user == nullptr) throw NotFound("User");
  const auto doc = Body(body);
  const JValue& v = ObjectMember(doc, "User");
  User changed = *user;
  if (const JValue* x = Member(v, "name")) changed.name = Text(x);
  if (const JValue* x = Member(v, "email")) changed.email = Text(x);
  if (const JValue* x = Member(v, "phone")) changed.phone = Text(x);
  if (const JValue* x = Member(v, "user_group_id")) {
    changed.group_id = Text(Member(x, "id"));
    if (FindGroup(changed.group_id) == nullptr) throw NotFound("User group");
  }
  if (const JValue* x = Member(v, "disabled")) changed.disabled = Text(x);
  if (const JValue* x = Member(v, "start_datetime"))
    changed.start_datetime = Date(*x, "start_datetime");
  if (const JValue* x = Member(v, "expiry_datetime"))
    changed.expiry_datetime = Date(*x, "expiry_datetime");
  if (const JValue* x = Member(v, "user_custom_fields")) {
    if (!x->IsArray()) throw Invalid("\"user_custom_fields\" is not an array");
    for (const auto& e : x->GetArray()) {
      const std::string name = Text(Member(Member(e, "custom_field"), "name"));
      if (name.empty()) throw Invalid("a custom field without \"custom_field\".\"name\"");
      auto it = std::find_if(changed.fields.begin(), changed.fields.end(),
                             [&](const CustomField& f) { return f.name == name; });
      if (it == changed.fields.end()) {
        changed.fields.push_back({name, Text(Member(e, "item"))});
      } else {
        it->item = Text(Member(e, "item"));
      }
    }
  }
  std::optional<std::vector<std::string>> cards;
  if (const JValue* x = Member(v, "cards")) cards = ResolveCards(*x, user_id);
  RegisterFields(changed);
  changed.last_modified = ++modification_;
  *user = std::move(changed);
  if (cards) AssignCards(*user, *cards);
  RecordApiEvent(kUserChanged, [&](JWriter& w) { WriteEventUser(w, *user); });
  return Out().Finish();
}

Answer State::DeleteUsers(const Query& query) {
  const std::string list = QueryValue(query, "id").value_or("");
  std::vector<std::string> ids;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find_first_of(",+ ", start);
    if (end == std::string::npos) end = list.size();
    if (end > start) ids.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (ids.empty()) throw Invalid("\"id\" missing");
  for (const auto& id : ids) {
    if (user_index_.count(id) == 0) throw NotFound("User " + id);
  }
  for (const auto& id : ids) {
    auto it = user_index_.find(id);
    if (it == user_index_.end()) continue;
    RecordApiEvent(kUserDeleted, [&](JWriter& w) { WriteEventUser(w, users_[it->second]); });
    RemoveUserAt(it->second);
  }
  return Out().Finish();
}

Answer State::ListCards(const Query& query) {
  const size_t offset = Count(QueryValue(query, "offset").value_or(""), "offset");
  const size_t limit = Count(QueryValue(query, "limit").value_or(""), "limit");
  const auto writers = SIM_WRITERS;
  return Collection("CardCollection", std::to_string(cards_.size()), [&](JWriter& w) {
    const size_t end = limit == 0 ? cards_.size() : std::min(cards_.size(), offset + limit);
    for (size_t i = offset; i < end; ++i) writers.WriteCard(w, cards_[i], true);
  });
}

Answer State::CreateCards(const std::string& body) {
  const auto doc = Body(body);
  const JValue* rows = Member(ObjectMember(doc, "CardCollection"), "rows");
  if (rows == nullptr || !rows->IsArray() || rows->Empty()) throw Invalid("\"rows\" missing");
  std::vector<Card> fresh;
  std::unordered_set<std::string> numbers;
  for (const auto& r : rows->GetArray()) {
    Card card;
    card.card_id = Text(Member(r, "card_id"));
    if (card.card_id.empty()) throw Invalid("\"card_id\" missing");
    if (card_by_number_.count(card.card_id) != 0 || !numbers.insert(card.card_id).second) {
      throw Conflict("Card ID already exists.");
    }
    ReadCardLook(r, card);
    if (const JValue* f = Member(r, "wiegand_format_id")) {
      card.wiegand_format_id = Text(Member(f, "id"));
      bool known = false;
      for (const auto& wf : raw_["wiegand_formats"].GetArray()) {
        known = known || Text(Member(wf, "id")) == card.wiegand_format_id;
      }
      if (!known) throw NotFound("Wiegand format " + card.wiegand_format_id);
    }
    fresh.push_back(card);
  }
  std::vector<std::string> ids;
  for (auto& card : fresh) ids.push_back(AddCard(std::move(card)));
  for (const auto& id : ids) {
    const Card& card = cards_[card_index_.at(id)];
    RecordApiEvent(kCardCreated, [&](JWriter& w) {
      w.Key("card_id");
      w.StartObject();
      WriteField(w, "id", card.id);
      WriteField(w, "card_id", card.card_id);
      w.EndObject();
    });
  }
  const auto writers = SIM_WRITERS;
  return Collection("CardCollection", std::to_string(ids.size()), [&](JWriter& w) {
    for (const auto& id : ids) writers.WriteCard(w, cards_[card_index_.at(id)], true);
  });
}

Answer State::ListGroups(const std::string& body, bool search) {
  std::unordered_set<std::string> wanted;
  if (search) {
    const auto doc = Body(body);
    if (const JValue* list = Member(doc, "user_group_id_list");
        list != nullptr && list->IsArray()) {
      for (const auto& e : list->GetArray()) wanted.insert(Text(e));
    }
  }
  size_t total = 0;
  for (const auto& g : groups_) total += wanted.empty() || wanted.count(g.id) != 0;
  return Collection("UserGroupCollection", std::to_string(total), [&](JWriter& w) {
    for (const auto& g : groups_) {
      if (!wanted.empty() && wanted.count(g.id) == 0) continue;
      int depth = 0;
      for (const Group* p = &g; !p->parent_id.empty() && depth < 64; ++depth)
        p = FindGroup(p->parent_id);
      size_t members = 0;
      for (const auto& u : users_) members += u.group_id == g.id;
      w.StartObject();
      WriteField(w, "id", g.id);
      WriteField(w, "name", g.name);
      WriteField(w, "depth", std::to_string(depth));
      if (!g.parent_id.empty()) {
        w.Key("parent_id");
        w.StartObject();
        WriteField(w, "id", g.parent_id);
        WriteField(w, "name", FindGroup(g.parent_id)->name);
        w.EndObject();
      }
      WriteField(w, "user_count", std::to_string(members));
      w.EndObject();
    }
  });
}

Answer State::AddGroup(const std::string& body) {
  const auto doc = Body(body);
  const JValue& v = ObjectMember(doc, "UserGroup");
  Group group{std::to_string(next_group_id_), Text(Member(v, "name")),
              Text(Member(Member(v, "parent_id"), "id"))};
  if (group.name.empty()) throw Invalid("\"name\" missing");
  if (group.parent_id.empty()) group.parent_id = "1";
  if (FindGroup(group.parent_id) == nullptr) throw NotFound("User group");
  for (const auto& g : groups_) {
    if (g.parent_id == group.parent_id && g.name == group.name) {
      throw Conflict("User group name already exists.");
    }
  }
  ++next_group_id_;
  groups_.push_back(group);
  return Collection("UserGroupCollection", "1", [&](JWriter& w) {
    w.StartObject();
    WriteField(w, "id", group.id);
    w.EndObject();
  });
}

Answer State::RawCollection(const char* collection, const JValue& rows, size_t limit) {
  const size_t end = limit == 0 ? rows.Size() : std::min<size_t>(rows.Size(), limit);
  return Collection(collection, std::to_string(rows.Size()), [&](JWriter& w) {
    for (size_t i = 0; i < end; ++i) WriteAllStrings(w, rows[static_cast<rapidjson::SizeType>(i)]);
  });
}

Answer State::SearchDoors(const std::string& body) {
  const auto doc = Body(body);
  return RawCollection("DoorCollection", raw_["doors"], Count(Text(Member(doc, "limit")), "limit"));
}

Answer State::OpenDoors(const std::string& body) {
  const auto doc = Body(body);
  const JValue* rows = Member(ObjectMember(doc, "DoorCollection"), "rows");
  if (rows == nullptr || !rows->IsArray() || rows->Empty()) throw Invalid("\"rows\" missing");
  for (const auto& r : rows->GetArray()) {
    const std::string id = Text(Member(r, "id"));
    bool known = false;
    for (const auto& d : raw_["doors"].GetArray()) known = known || Text(Member(d, "id")) == id;
    if (!known) throw NotFound("Door " + id);
  }
  return Out().Finish();
}

namespace {

// The value an event search condition compares, as text.
std::string EventColumn(const JValue& event, const std::string& column) {
  if (column == "datetime") return NormalizeDate(Text(Member(event, "datetime"))).value_or("");
  if (column == "device_id") return Text(Member(Member(event, "device_id"), "id"));
  if (column == "event_type_id") return Text(Member(Member(event, "event_type_id"), "code"));
  if (column == "user_id") return Text(Member(Member(event, "user_id"), "user_id"));
  return Text(Member(event, column.c_str()));
}

}  // namespace

Answer State::SearchEvents(const std::string& body) {
  const auto doc = Body(body);
  const JValue& q = ObjectMember(doc, "Query");
  struct Condition {
    std::string column;
    std::string op;
    std::vector<std::string> values;
  };
  std::vector<Condition> conditions;
  if (const JValue* list = Member(q, "conditions"); list != nullptr && list->IsArray()) {
    for (const auto& c : list->GetArray()) {
      Condition cond{Text(Member(c, "column")), Text(Member(c, "operator")), {}};
      if (const JValue* vals = Member(c, "values"); vals != nullptr && vals->IsArray()) {
        for (const auto& v : vals->GetArray()) {
          std::string text = Text(v);
          if (cond.column == "datetime") text = NormalizeDate(text).value_or(text);
          cond.values.push_back(text);
        }
      }
      if (cond.op != "0" && cond.op != "1" && cond.op != "2" && cond.op != "3" && cond.op != "5" &&
          cond.op != "6") {
        throw Invalid("operator " + cond.op + " is not supported");
      }
      conditions.push_back(std::move(cond));
    }
  }
  auto numeric_less = [](const std::string& a, const std::string& b) { return IdLess(a, b); };
  auto matches = [&](const JValue& e) {
    for (const auto& c : conditions) {
      const std::string value = EventColumn(e, c.column);
      const std::string first = c.values.empty() ? "" : c.values[0];
      const bool in_list = std::find(c.values.begin(), c.values.end(), value) != c.values.end();
      bool ok = true;
      if (c.op == "0") ok = value == first;
      if (c.op == "1") ok = value != first;
      if (c.op == "2") ok = in_list;
      if (c.op == "3") {
        ok = c.values.size() >= 2 && !numeric_less(value, c.values[0]) &&
             !numeric_less(c.values[1], value);
      }
      if (c.op == "5") ok = !numeric_less(value, first);
      if (c.op == "6") ok = !numeric_less(first, value);
      if (!ok) return false;
    }
    return true;
  };
  std::vector<const JValue*> found;
  for (const auto& e : raw_["events"].GetArray()) {
    if (matches(e)) found.push_back(&e);
  }
  bool descending = false;
  if (const JValue* orders = Member(q, "orders"); orders != nullptr && orders->IsArray()) {
    for (const auto& o : orders->GetArray()) {
      if (Text(Member(o, "column")) == "datetime") {
        descending = Text(Member(o, "descending")) == "true";
        std::stable_sort(found.begin(), found.end(), [&](const JValue* a, const JValue* b) {
          const auto da = EventColumn(*a, "datetime"), db = EventColumn(*b, "datetime");
          return descending ? db < da : da < db;
        });
      }
    }
  }
  const size_t limit = Count(Text(Member(q, "limit")), "limit");
  if (limit != 0 && found.size() > limit) found.resize(limit);
  return Collection("EventCollection", std::to_string(found.size()), [&](JWriter& w) {
    for (const JValue* e : found) WriteAllStrings(w, *e);
  });
}

// ---------------------------------------------------------------------------------------------
// Control side

std::string State::StateJson() const {
  const auto writers = SIM_WRITERS;
  const std::string now = NowText();
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  w.StartObject();
  w.Key("logins");
  w.StartArray();
  for (const auto& l : logins_) {
    w.StartObject();
    WriteField(w, "login_id", l.login_id);
    WriteField(w, "user_id", l.user_id);
    WriteField(w, "name", l.name);
    w.EndObject();
  }
  w.EndArray();
  w.Key("user_groups");
  w.StartArray();
  for (const auto& g : groups_) {
    w.StartObject();
    WriteField(w, "id", g.id);
    WriteField(w, "name", g.name);
    if (!g.parent_id.empty()) {
      w.Key("parent_id");
      w.StartObject();
      WriteField(w, "id", g.parent_id);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("wiegand_formats");
  WriteAllStrings(w, raw_["wiegand_formats"]);
  w.Key("cards");
  w.StartArray();
  for (const auto& c : cards_) writers.WriteCard(w, c, true);
  w.EndArray();
  w.Key("users");
  w.StartArray();
  for (const auto& u : users_) writers.WriteUser(w, u, true, now);
  w.EndArray();
  for (const char* name : {"event_types", "devices", "doors", "events"}) {
    w.Key(name);
    WriteAllStrings(w, raw_[name]);
  }
  w.Key("sessions");
  w.Uint64(sessions_.size());
  w.EndObject();
  return sb.GetString();
}

std::string State::PutUserFromSeed(const std::string& text) {
  rapidjson::Document doc;
  std::string error;
  if (!ParseJson(text, doc, &error)) throw std::runtime_error("body is not JSON: " + error);
  try {
    LoadUserFromSeed(doc, true);
  } catch (const Refusal& r) {
    throw std::runtime_error(r.message);
  }
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  SIM_WRITERS.WriteUser(w, users_[user_index_.at(Text(Member(doc, "user_id")))], true, NowText());
  return sb.GetString();
}

bool State::DeleteUser(const std::string& user_id) {
  auto it = user_index_.find(user_id);
  if (it == user_index_.end()) return false;
  RemoveUserAt(it->second);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Event log and stream

std::string State::RecordEvent(const JValue& given) {
  auto& a = raw_.GetAllocator();
  std::string id = Text(Member(given, "id"));
  if (id.empty()) {
    id = std::to_string(next_event_id_++);
  } else if (AllDigits(id) && id.size() < 19) {
    next_event_id_ = std::max(next_event_id_, static_cast<std::uint64_t>(std::stoull(id)) + 1);
  }
  JValue event(rapidjson::kObjectType);
  event.AddMember("id", JValue(id.c_str(), a), a);
  const std::string now = NowText();
  for (const char* name : {"server_datetime", "datetime"}) {
    if (Member(given, name) == nullptr) event.AddMember(JValue(name, a), JValue(now.c_str(), a), a);
  }
  for (const auto& m : given.GetObject()) {
    if (std::string(m.name.GetString(), m.name.GetStringLength()) == "id") continue;
    event.AddMember(JValue(m.name, a), JValue(m.value, a), a);
  }
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  w.StartObject();
  w.Key("Event");
  WriteAllStrings(w, event);
  w.EndObject();
  stream_.emplace_back(sb.GetString(), sb.GetSize());
  raw_["events"].PushBack(event, a);
  return id;
}

void State::RecordApiEvent(const char* code, const std::function<void(JWriter&)>& fill) {
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  w.StartObject();
  w.Key("event_type_id");
  w.StartObject();
  WriteField(w, "code", code);
  w.EndObject();
  fill(w);
  w.EndObject();
  rapidjson::Document doc;
  ParseJson(sb.GetString(), doc);
  RecordEvent(doc);
}

std::string State::InjectEvent(const std::string& text) {
  rapidjson::Document doc;
  std::string error;
  if (!ParseJson(text, doc, &error)) throw std::runtime_error("event is not JSON: " + error);
  if (!doc.IsObject()) throw std::runtime_error("event is not a JSON object");
  return RecordEvent(doc);
}

std::vector<std::string> State::TakeStreamTexts() {
  std::vector<std::string> texts;
  texts.swap(stream_);
  return texts;
}

}  // namespace biostar_sim
