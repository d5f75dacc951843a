/*
 * Holds the simulator's data in memory: it fills it from a seed, lets a control side change and
 * dump it, and records events. Users and cards sit in arrays, with maps from their ids to
 * positions, so an erase has to be followed by rebuilding the map. A card assignment is stored
 * twice, in the user's card list and in the card's holder, and AssignCards keeps the two in step.
 * Lists the simulator does not interpret as records stay as JSON in raw_. A recorded event goes
 * both into raw_ and into a queue of texts that TakeStreamTexts empties.
 */
#include "sim_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "sim_answers.h"

namespace biostar_sim {

State::State() {
  raw_.SetObject();
  auto& a = raw_.GetAllocator();
  // The five lists exist from the start, because later code uses raw_[name] without a check and
  // RapidJSON's operator[] requires the member to exist.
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
    // Callers of the seed functions get a refusal as a std::runtime_error with the same message.
    throw std::runtime_error(r.message);
  }
  for (const auto& e : raw_["events"].GetArray()) {
    const std::string id = Text(Member(e, "id"));
    // At most 18 digits are converted, which fits 64 bits; other ids are left out of the count.
    // With events "7" and "12" in the seed, the next id is at least 13.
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

  // The root group is added first, so it is groups_[0], and it is the one group whose parent_id
  // stays empty.
  groups_.push_back({"1", "All Users", ""});
  if (const JValue* groups = Member(doc, "user_groups"); groups != nullptr && groups->IsArray()) {
    for (const auto& g : groups->GetArray()) {
      Group group{Text(Member(g, "id")), Text(Member(g, "name")),
                  Text(Member(Member(g, "parent_id"), "id"))};
      if (group.id.empty()) throw std::runtime_error("a user group without id");
      // A seed entry for group 1 can only rename the root; its parent is ignored.
      if (group.id == "1") {
        if (!group.name.empty()) groups_[0].name = group.name;
        continue;
      }
      if (FindGroup(group.id) != nullptr)
        throw std::runtime_error("user group " + group.id + " twice");
      // Groups without a parent, or with parent "0", hang below the root, so a search from group 1
      // finds them.
      if (group.parent_id.empty() || group.parent_id == "0")
        group.parent_id = std::string(1, '1');  // not = "1": a false -Wrestrict in GCC 12
      groups_.push_back(group);
      if (AllDigits(group.id))
        next_group_id_ =
            std::max(next_group_id_, static_cast<std::uint64_t>(std::stoull(group.id)) + 1);
    }
    // Parents are checked after all groups are read, so a child may come before its parent in the
    // seed.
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
    // CopyFrom makes a deep copy with raw_'s own allocator, because `doc` and its memory are gone
    // when this function returns.
    raw_[name].CopyFrom(*list, a);
  }
  // The defaults apply only when the key is absent; an empty array in the seed stays empty.
  if (Member(doc, "wiegand_formats") == nullptr) {
    rapidjson::Document formats;
    ParseJson(
        R"([{"id":"0","name":"26 bit SIA Standard-H10301","description":"26 bit SIA Standard-H10301","length":"26"},)"
        R"({"id":"1","name":"HID 37 bit-H10302","description":"HID 37 bit-H10302","length":"37"}])",
        formats);
    raw_["wiegand_formats"].CopyFrom(formats, a);
  }

  // Cards come before users, so that a user's entry can name a card by its record id. Groups are
  // read earlier still, since a user with an unknown group is rejected.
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
  // Generated users come last, so a clash with a listed user is noticed in Generate.
  if (const JValue* g = Member(doc, "generate"); g != nullptr && g->IsObject()) Generate(*g);
}

// Skips ids that are already taken, so a seed may mix cards with and without an id.
std::string State::NextCardId() {
  while (card_index_.count(std::to_string(next_card_id_)) != 0) ++next_card_id_;
  return std::to_string(next_card_id_++);
}

// Adds a card and returns its record id, made up here if the card has none. Record id and card
// number must each be unique: card_index_ leads from record id to position in cards_,
// card_by_number_ from card number to record id. Both are checked before either map changes.
std::string State::AddCard(Card card) {
  if (card.card_id.empty()) throw std::runtime_error("a card without card_id");
  if (card_by_number_.count(card.card_id) != 0) {
    throw std::runtime_error("card number " + card.card_id + " twice");
  }
  if (card.id.empty()) card.id = NextCardId();
  if (card_index_.count(card.id) != 0)
    throw std::runtime_error("card record id " + card.id + " twice");
  // Moves the counter past a given numeric id: after a card with id "40" the next made-up id is at
  // least 41.
  if (AllDigits(card.id))
    next_card_id_ = std::max(next_card_id_, static_cast<std::uint64_t>(std::stoull(card.id)) + 1);
  if (card.display_card_id.empty()) card.display_card_id = card.card_id;
  // The size before push_back is the position the card is about to get.
  card_index_[card.id] = cards_.size();
  card_by_number_[card.card_id] = card.id;
  cards_.push_back(std::move(card));
  return cards_.back().id;
}

// Turns one seed user into a User and stores it. With `replace` false an existing user_id is an
// error; with true the old record is overwritten in place, so its position and index entry stay
// valid. Members left out of the JSON fall back to defaults and are not taken over from the old
// record.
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
  // Custom fields come in two shapes, a list of objects with custom_field.name and item, and a
  // plain name-to-value object; if both are given, the entries of both are kept, in that order.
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
        // A card the same user already holds is accepted, which lets a replacement list its
        // current cards again.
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
      // fresh_numbers catches a number given twice within this user, which card_by_number_ cannot
      // see because the new cards are not added yet.
      if (card_by_number_.count(card.card_id) != 0 || !fresh_numbers.insert(card.card_id).second) {
        throw std::runtime_error("card number " + card.card_id + " twice");
      }
      ReadCardLook(c, card);
      if (const JValue* x = Member(Member(c, "wiegand_format_id"), "id"))
        card.wiegand_format_id = Text(x);
      fresh.push_back(card);
    }
  }
  // AddCard returns the final record ids; new cards therefore follow the known ones in the user's
  // list, whatever their order in the JSON.
  for (auto& card : fresh) ids.push_back(AddCard(std::move(card)));
  RegisterFields(user);

  // A given "last_modified" is kept, so that a test can change a user the way
  // the server does without telling (a card deleted, say).
  std::int64_t given = 0;
  if (const JValue* lm = Member(v, "last_modified")) {
    try {
      given = std::stoll(Text(lm));
    } catch (const std::exception&) {
      throw std::runtime_error("user " + user.user_id + ": last_modified is no number");
    }
  }
  // The counter is raised to a higher given value, so later changes sort after it: with the
  // counter at 10 and 50 given, the next user without a value gets 51.
  if (given > modification_) modification_ = given;
  if (exists) {
    User& old = users_[user_index_.at(user.user_id)];
    // The old cards must be released while `old` still lists them; after the overwrite, a card
    // that was dropped would keep this user as its holder.
    AssignCards(old, {});
    user.last_modified = given > 0 ? given : ++modification_;
    old = std::move(user);
    AssignCards(old, ids);
  } else {
    user.last_modified = given > 0 ? given : ++modification_;
    user_index_[user.user_id] = users_.size();
    users_.push_back(std::move(user));
    AssignCards(users_.back(), ids);
  }
}

// Makes `users` numbered users in a row, starting at first_user_id: first 100 and count 3 give
// 100, 101 and 102. An id that exists already stops the run with an error, and the users made
// before it stay.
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
  // Runs on across users, so plates are not restarted for each one: with two plates per user the
  // first user gets numbers 0 and 1, the second 2 and 3.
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
      // Several plates share a single field value, separated by ", ".
      user.fields.push_back({field, value});
    }
    RegisterFields(user);
    user.last_modified = ++modification_;
    user_index_[user.user_id] = users_.size();
    users_.push_back(std::move(user));
    // The card is made after the user is stored, because `user` has been moved from and the holder
    // must be set on the stored record. The card number is the prefix followed by the user id.
    if (with_card) {
      Card card;
      card.card_id = prefix + users_.back().user_id;
      AssignCards(users_.back(), {AddCard(card)});
    }
  }
}

void State::RegisterFields(const User& user) {
  for (const auto& f : user.fields) {
    // The right side of the assignment is evaluated before the new entry is made, so ids run 1, 2,
    // 3 in the order in which names first appear. A known name keeps its id.
    if (field_ids_.count(f.name) == 0) field_ids_[f.name] = std::to_string(field_ids_.size() + 1);
  }
}

// Replaces the user's card list and updates the holder on both sides of the change. Going from {1,
// 2} to {2, 3}, cards 1 and 2 are released first, then 2 and 3 get this user, so the order of the
// loops matters. Old ids without a record are skipped, but each new id must exist, or at() throws.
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

// Releases the cards first, so their records remain as unassigned cards. The erase shifts later
// users down by one, which makes positions and User pointers obtained earlier unusable.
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

// The pointer leads into users_ and holds only until users are added or removed.
User* State::FindUser(const std::string& user_id) {
  auto it = user_index_.find(user_id);
  return it == user_index_.end() ? nullptr : &users_[it->second];
}

// Returns positions in users_, ascending, of the users in the group or in a group below it.
// Removing several users by these positions has to go from the last to the first, since each
// removal shifts the ones behind it.
std::vector<size_t> State::UsersInGroupTree(const std::string& group_id) const {
  std::unordered_set<std::string> tree{group_id};
  // Repeats until a pass adds nothing, because a child can stand before its parent in groups_.
  // With the order 1, 3 (parent 2), 2 (parent 1) and a start at 1, the first pass adds 2, the
  // second adds 3 and the third ends the loop.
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
// Control side

std::string State::StateJson() const {
  const auto writers = SIM_WRITERS;
  // Taken once, so that all users are written against the same moment.
  const std::string now = NowText();
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  w.StartObject();
  w.Key("logins");
  w.StartArray();
  // Passwords are left out of the dump.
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
  // Only the number of sessions is shown, as a bare JSON number.
  w.Uint64(sessions_.size());
  w.EndObject();
  return sb.GetString();
}

std::string State::PutUserFromSeed(const std::string& text) {
  rapidjson::Document doc;
  std::string error;
  if (!ParseJson(text, doc, &error)) throw std::runtime_error("body is not JSON: " + error);
  try {
    // Creates the user or replaces it as a whole; a non-object body is rejected in there.
    LoadUserFromSeed(doc, true);
  } catch (const Refusal& r) {
    throw std::runtime_error(r.message);
  }
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  // The index is sure to have this user_id now, as the call above has just stored it or thrown.
  SIM_WRITERS.WriteUser(w, users_[user_index_.at(Text(Member(doc, "user_id")))], true, NowText());
  return sb.GetString();
}

bool State::DeleteUser(const std::string& user_id) {
  auto it = user_index_.find(user_id);
  if (it == user_index_.end()) return false;
  RemoveUserAt(it->second);
  return true;
}

// Takes the number of the card, not its record id, and returns false if no card has it. The
// holder's last_modified is not raised.
bool State::DeleteCard(const std::string& card_id) {
  auto number = card_by_number_.find(card_id);
  if (number == card_by_number_.end()) return false;
  // Copied, because the map entry it comes from is erased below while the id is still needed.
  const std::string id = number->second;
  const size_t index = card_index_.at(id);
  // Taken from its holder as the server does it: the user's row stays as it was.
  if (auto holder = user_index_.find(cards_[index].holder); holder != user_index_.end()) {
    std::erase(users_[holder->second].cards, id);
  }
  card_by_number_.erase(number);
  cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(index));
  // Cards behind the erased one have moved down, so all positions are entered anew;
  // card_by_number_ holds record ids and needs no rebuild.
  card_index_.clear();
  for (size_t i = 0; i < cards_.size(); ++i) card_index_[cards_[i].id] = i;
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
    // A given numeric id pushes the counter on, so ids made up later lie above it.
    next_event_id_ = std::max(next_event_id_, static_cast<std::uint64_t>(std::stoull(id)) + 1);
  }
  JValue event(rapidjson::kObjectType);
  event.AddMember("id", JValue(id.c_str(), a), a);
  const std::string now = NowText();
  for (const char* name : {"server_datetime", "datetime"}) {
    // The current time fills in only those of the two dates that the caller left out.
    if (Member(given, name) == nullptr) event.AddMember(JValue(name, a), JValue(now.c_str(), a), a);
  }
  for (const auto& m : given.GetObject()) {
    if (std::string(m.name.GetString(), m.name.GetStringLength()) == "id") continue;
    // Name and value are copied into raw_'s allocator, as `given` belongs to the caller's document
    // and the event outlives it.
    event.AddMember(JValue(m.name, a), JValue(m.value, a), a);
  }
  rapidjson::StringBuffer sb;
  JWriter w(sb);
  w.StartObject();
  w.Key("Event");
  WriteAllStrings(w, event);
  w.EndObject();
  // The text has to be written before PushBack, which moves the value and leaves `event` null.
  stream_.emplace_back(sb.GetString(), sb.GetSize());
  raw_["events"].PushBack(event, a);
  return id;
}

// `fill` writes further key and value pairs into the still open event object and must close
// whatever it opens itself. The result takes the same path as an injected event, and so gets its
// id and dates there.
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
  // The swap leaves the queue empty, so each text is handed out once, in the order of recording;
  // the events themselves stay in raw_.
  texts.swap(stream_);
  return texts;
}

}  // namespace biostar_sim
