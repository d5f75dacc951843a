// The REST API: each request's answer from the state.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include "sim_answers.h"

namespace biostar_sim {

namespace {

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Answer State::Handle(const std::string& method, const std::string& path, const Query& query,
                     const std::string& body, const std::string& session_id) {
  try {
    ExpireIdle();
    if (path == "login" && method == "POST") return Login(body);
    auto session = sessions_.find(session_id);
    if (session_id.empty() || session == sessions_.end()) {
      return RefusalAnswer({401, "10", "Login required."});
    }
    session->second.last_used_ms = SteadyMs();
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
    if (path == "v2/cards/registered" && method == "GET" &&
        variants_.registered_card != "unknown") {
      return RegisteredCard(query);
    }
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
  if (variants_.one_session_per_account) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.login_id == found->login_id) {
        ended_.push_back(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  sessions_[answer.session_id] = {found->login_id, SteadyMs()};
  return answer;
}

void State::ExpireIdle() {
  if (variants_.session_timeout_ms <= 0) return;
  const std::int64_t now = SteadyMs();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_used_ms > variants_.session_timeout_ms) {
      ended_.push_back(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

Answer State::RegisteredCard(const Query& query) {
  const std::string number = QueryValue(query, "card_id").value_or("");
  if (number.empty()) throw Invalid("\"card_id\" missing");
  Out out;
  auto it = card_by_number_.find(number);
  if (it != card_by_number_.end()) {
    const Card& c = cards_[card_index_.at(it->second)];
    out.w.Key("Card");
    if (variants_.registered_card == "bare") {
      // What the public material shows: no number of its own, no holder.
      out.w.StartObject();
      WriteField(out.w, "id", c.id);
      WriteField(out.w, "crdTypUid", c.type_id);
      WriteField(out.w, "crdCsn", c.card_id);
      out.w.EndObject();
    } else {
      SIM_WRITERS.WriteCard(out.w, c, true);
    }
  }
  return out.Finish();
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
    for (size_t i = offset; i < end; ++i) {
      writers.WriteUser(w, users_[matching[i]], variants_.listing_cards == "cards", now, false,
                        variants_.listing_cards != "none", variants_.listing_custom_fields);
    }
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

Refusal State::UnknownUser() const {
  Refusal refusal = NotFound("User");
  refusal.status = variants_.unknown_user_status;
  return refusal;
}

Answer State::GetUser(const std::string& user_id) {
  const User* user = FindUser(user_id);
  if (user == nullptr) throw UnknownUser();
  Out out;
  out.w.Key("User");
  SIM_WRITERS.WriteUser(out.w, *user, true, NowText(), variants_.user_cards_rows);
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
  if (user == nullptr) throw UnknownUser();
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
  if (variants_.empty_update_answer) return {200, "", ""};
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
      throw Refusal{400, variants_.card_exists_code, variants_.card_exists_message};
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

}  // namespace biostar_sim
