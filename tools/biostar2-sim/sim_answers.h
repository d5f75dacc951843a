#pragma once
// What the simulator's answers are made of, shared by the API (sim_api.cpp)
// and the state's own records (sim_state.cpp).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_json.h"
#include "sim_state.h"

namespace biostar_sim {

using Query = std::multimap<std::string, std::string>;

// The display number and card type of a card object, where it gives them.
void ReadCardLook(const JValue& c, Card& card);

Refusal Invalid(const std::string& what);
Refusal NotFound(const std::string& what);
Refusal Conflict(const std::string& message);

void WriteResponse(JWriter& w, const std::string& code, const std::string& message);
Answer RefusalAnswer(const Refusal& r);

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

rapidjson::Document Body(const std::string& body);
const JValue& ObjectMember(const JValue& v, const char* name);
std::optional<std::string> QueryValue(const Query& q, const char* name);
size_t Count(const std::string& text, const char* what);
bool AllDigits(const std::string& s);
// Numeric ids sort as numbers, others as text after them.
bool IdLess(const std::string& a, const std::string& b);
std::string PercentDecode(const std::string& s);
std::string Lower(std::string s);
std::string Date(const JValue& v, const char* what);
std::string NowText();
std::string NewToken();
// Plate m of the generated users: 4 digits, then 3 letters counting m / 10000 + 1 from AAA.
std::string GeneratedPlate(size_t m);

// Event type codes of the events the simulator records by itself; the user
// codes are the real server's ENROLL_SUCCESS, UPDATE_SUCCESS and DELETE_SUCCESS.
inline constexpr const char* kUserCreated = "8192";
inline constexpr const char* kUserChanged = "8704";
inline constexpr const char* kUserDeleted = "9216";
inline constexpr const char* kCardCreated = "20480";

void WriteEventUser(JWriter& w, const User& user);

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

  void WriteCard(JWriter& w, const Card& c, bool with_holder) const;
  // `cards_as_rows`: the cards as an object {"total","rows"} in place of an array.
  void WriteUser(JWriter& w, const User& u, bool with_cards, const std::string& now,
                 bool cards_as_rows = false, bool with_card_count = true,
                 bool with_custom_fields = true) const;
};

#define SIM_WRITERS                                                                          \
  Writers {                                                                                  \
    groups_, cards_, card_index_, field_ids_, raw_["wiegand_formats"], &user_index_, &users_ \
  }

}  // namespace biostar_sim
