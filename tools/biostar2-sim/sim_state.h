#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim_json.h"

namespace biostar_sim {

using JValue = rapidjson::Value;

// What the HTTP layer sends back for one API request.
struct Answer {
  int status = 200;
  std::string body;
  std::string session_id;  // set only by a successful login
};

struct Card {
  std::string id;  // record id
  std::string card_id;
  std::string display_card_id;
  std::string type_id = "1";
  std::string type_name = "WIEGAND";
  std::string type_type = "10";
  std::string wiegand_format_id = "0";
  std::string status = "1";
  std::string is_blocked = "false";
  std::string mobile_card = "false";
  std::string holder;  // user_id, empty when unassigned
};

struct CustomField {
  std::string name;
  std::string item;
};

struct User {
  std::string user_id;
  std::string name;
  std::string email;
  std::string phone;
  std::string group_id = "1";
  std::string disabled = "false";
  std::string start_datetime = "2001-01-01T00:00:00.00Z";
  std::string expiry_datetime = "2030-12-31T23:59:00.00Z";
  std::vector<CustomField> fields;
  std::vector<std::string> cards;  // record ids, in the user's order
  std::int64_t last_modified = 0;
};

struct Group {
  std::string id;
  std::string name;
  std::string parent_id;  // empty only for the root group "1"
};

struct Account {
  std::string login_id;
  std::string password;
  std::string user_id = "1";
  std::string name = "Administrator";
};

// A request refused the way the server refuses it.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

// Answers that some Biostar2 servers give in place of the usual ones.
struct Variants {
  bool user_cards_rows = false;      // users/<id>: "cards" as {"total","rows"}
  int unknown_user_status = 400;     // users/<id> of an unknown user: this status
  bool empty_update_answer = false;  // PUT users/<id> accepted: 200, empty body
  std::string card_exists_code = "40";
  std::string card_exists_message = "Card ID already exists.";
  // What a users listing's rows carry of the user's cards: "count" (card_count),
  // "cards" (the cards and their count) or "none"; and whether they carry the
  // custom fields.
  std::string listing_cards = "count";
  bool listing_custom_fields = true;
  // "simultaneous access with the same account" off: a login ends the
  // account's other sessions.
  bool one_session_per_account = false;
  // A session unused this long ends (the server's session time-out); 0: never.
  long session_timeout_ms = 0;
  // How "v2/cards/registered" answers: "full" (the card with its holder),
  // "bare" (record id, type and number only) or "unknown" (not served: 404).
  std::string registered_card = "full";
};

// The simulated server's data and its API. Not thread-safe: the caller serialises.
class State {
 public:
  State();
  void SetVariants(Variants variants) { variants_ = std::move(variants); }

  // Throws std::runtime_error with the reason when the seed is not usable.
  void LoadSeed(const std::string& text);

  // `path` is the part after "/api/" as sent (still percent-encoded), without the query.
  Answer Handle(const std::string& method, const std::string& path,
                const std::multimap<std::string, std::string>& query, const std::string& body,
                const std::string& session_id);

  // Control side. Throw std::runtime_error on a bad user object.
  std::string StateJson() const;
  std::string PutUserFromSeed(const std::string& text);
  bool DeleteUser(const std::string& user_id);
  // Deletes the card of that number; its holder's last_modified does not move.
  bool DeleteCard(const std::string& card_id);
  bool HasSession(const std::string& token) const { return sessions_.count(token) != 0; }
  // Ends every session, as when the server lets them expire.
  void ExpireSessions() {
    for (const auto& [token, session] : sessions_) ended_.push_back(token);
    sessions_.clear();
  }
  // The sessions ended since the last call other than by their own logout
  // (another login of the account, a time-out, an expiry): their streams stop.
  std::vector<std::string> TakeEndedSessions() {
    std::vector<std::string> out;
    out.swap(ended_);
    return out;
  }

  // Records one seed-form event object in the event log as if it had happened
  // now; its id when recorded. Throws std::runtime_error when it is no object.
  std::string InjectEvent(const std::string& text);
  // The stream texts ({"Event":{...}}) of the events recorded since the last
  // call, oldest first.
  std::vector<std::string> TakeStreamTexts();

 private:
  // Seed and control helpers.
  void LoadSeedDocument(const std::string& text);
  void RegisterFields(const User& user);
  void LoadUserFromSeed(const JValue& v, bool replace);
  void Generate(const JValue& g);
  std::string AddCard(Card card);
  void RebuildUserIndex();
  void RemoveUserAt(size_t index);
  std::string NextCardId();
  std::string RecordEvent(const JValue& given);
  // An event of the simulator's own: its type code, then the members `fill` writes.
  void RecordApiEvent(const char* code, const std::function<void(JWriter&)>& fill);

  // API handlers.
  Answer Login(const std::string& body);
  Answer ListUsers(const std::multimap<std::string, std::string>& query);
  Answer SearchUsers(const std::string& body);
  Answer UsersPage(std::vector<size_t> matching, const std::string& order_by, size_t offset,
                   size_t limit);
  // The refusal of users/<id> for a user that does not exist.
  Refusal UnknownUser() const;
  Answer GetUser(const std::string& user_id);
  Answer AddUser(const std::string& body);
  Answer UpdateUser(const std::string& user_id, const std::string& body);
  Answer DeleteUsers(const std::multimap<std::string, std::string>& query);
  Answer ListCards(const std::multimap<std::string, std::string>& query);
  Answer CreateCards(const std::string& body);
  Answer ListGroups(const std::string& body, bool search);
  Answer AddGroup(const std::string& body);
  Answer RawCollection(const char* collection, const JValue& rows, size_t limit);
  Answer SearchDoors(const std::string& body);
  Answer OpenDoors(const std::string& body);
  Answer SearchEvents(const std::string& body);

  std::vector<size_t> UsersInGroupTree(const std::string& group_id) const;
  const Group* FindGroup(const std::string& id) const;
  User* FindUser(const std::string& user_id);
  // Checks a "cards" list against the card table; returns record ids without repeats.
  std::vector<std::string> ResolveCards(const JValue& cards, const std::string& user_id) const;
  void AssignCards(User& user, const std::vector<std::string>& cards);

  std::vector<Account> logins_;
  struct Session {
    std::string login_id;
    std::int64_t last_used_ms = 0;  // on the steady clock
  };
  // Ends the sessions whose time-out has passed.
  void ExpireIdle();
  Answer RegisteredCard(const std::multimap<std::string, std::string>& query);
  std::unordered_map<std::string, Session> sessions_;
  std::vector<std::string> ended_;

  std::vector<Group> groups_;
  std::vector<User> users_;
  std::unordered_map<std::string, size_t> user_index_;
  std::vector<Card> cards_;                                      // in record-id order of creation
  std::unordered_map<std::string, size_t> card_index_;           // record id -> position
  std::unordered_map<std::string, std::string> card_by_number_;  // card_id -> record id
  std::unordered_map<std::string, std::string> field_ids_;       // custom field name -> id
  std::uint64_t next_card_id_ = 1;
  std::uint64_t next_group_id_ = 1000;
  std::int64_t modification_ = 0;
  std::uint64_t next_event_id_ = 1;
  std::vector<std::string> stream_;

  Variants variants_;
  rapidjson::Document raw_;  // wiegand_formats, event_types, devices, doors, events as given
};

}  // namespace biostar_sim
