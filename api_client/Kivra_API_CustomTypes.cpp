#include "api_client/Kivra_API_CustomTypes.h"

#include "api_client/UserMembers.h"

namespace api_client {

namespace {

// Member walk over a nested reference; `id_name` is the member that carries the id.
void LoadReference(TIdName& target, const JsonValue& jv, const char* id_name) {
  // ParentId and ParentName are not touched here and keep what `target` already had.
  for (const JsonMember& m : jv.Members()) {
    if (m.name == id_name) {
      target.SetId(m.value.Text());
    } else if (m.name == "name") {
      target.SetName(m.value.Text());
    }
  }
}

// Only the exact text "true" counts; a missing member, "True" and "1" all give false.
bool TextIsTrue(const JsonValue* v) { return v != nullptr && v->Text() == "true"; }

}  // namespace

// MessageKey is not read from the JSON and keeps its value.
void TEventType::Load(const JsonValue& JV) {
  for (const JsonMember& m : JV.Members()) {
    if (m.name == "code") {
      SetCode(StrToInt64(m.value.Text()));
    } else if (m.name == "name") {
      SetName(m.value.Text());
    } else if (m.name == "description") {
      SetDescription(m.value.Text());
    } else if (m.name == "alterable") {
      SetAlterable(StrToBool(m.value.Text()));
    } else if (m.name == "enable_alert") {
      SetEnableAlert(StrToBool(m.value.Text()));
    }
  }
}

// Door, EventType, Index, Level, DataSeg and HoraSeg are not filled here and keep what they had.
void TMarcatge::Load(const JsonValue& JV) {
  for (const JsonMember& m : JV.Members()) {
    if (m.name == "id") {
      SetId(StrToInt64(m.value.Text()));
    } else if (m.name == "server_datetime") {
      SetServerDatetime(m.value.Text());
    } else if (m.name == "datetime") {
      SetDatetime(m.value.Text());
    } else if (m.name == "tna_key") {
      SetTnaKey(StrToInt64(m.value.Text()));
    } else if (m.name == "hint") {
      SetHint(m.value.Text());
    } else if (m.name == "user_id") {
      // The user reference carries its id under "user_id", while the group and the device use
      // "id".
      LoadReference(User, m.value, "user_id");
    } else if (m.name == "user_group_id") {
      LoadReference(UserGroup, m.value, "id");
    } else if (m.name == "device_id") {
      LoadReference(Device, m.value, "id");
    }
  }
}

bool TMarcatge::HintBigger(const std::string& t_hint) const {
  const std::string& hint = Hint();
  // For plain digits without leading zeros the longer text is the larger number, so "9" against
  // "10" is settled here without converting.
  if (hint.size() != t_hint.size()) return hint.size() > t_hint.size();
  // Sixteen decimal digits fit a 64-bit integer, which twenty need not; hence the comparison in
  // two parts. Two 20-digit hints that share their first 16 digits are decided by the last 4.
  std::int64_t mine = StrToInt64(hint.substr(0, 16));
  std::int64_t theirs = StrToInt64(t_hint.substr(0, 16));
  if (mine != theirs) return mine > theirs;
  // Equal hints of 16 characters or fewer have no second part: not bigger.
  if (hint.size() <= 16) return false;
  // The lengths are equal by now, so `t_hint` also has more than 16 characters and both substr
  // calls are in range.
  return StrToInt64(hint.substr(16)) > StrToInt64(t_hint.substr(16));
}

std::string TMarcatge::DatetimeBigger(const std::string& t_datetime) const {
  if (t_datetime.empty()) return Datetime();
  try {
    // The comparison uses the converted times but the original text is returned; on a tie that is
    // the argument's text. An ApiError from either conversion falls through to Datetime.
    if (ISO8601ToDate(Datetime()) <= ISO8601ToDate(t_datetime)) return t_datetime;
  } catch (const ApiError&) {
    // Either time unreadable: this record's own stands.
  }
  return Datetime();
}

// A user object without a "disabled" member thus reads "false" instead of an empty text.
TUser::TUser() { SetDisabled("false"); }

void TUser::Load(const JsonValue& jv, bool load_photo) {
  // Cards and all custom fields are kept here, since TUserLoad's other defaults stand.
  TUserLoad what;
  what.photo = load_photo;
  Load(jv, what);
}

void TUser::Load(const JsonValue& jv, const TUserLoad& what) {
  for (const JsonMember& m : jv.Members()) {
    const std::string& n = m.name;
    const JsonValue& v = m.value;
    if (SetUserText(*this, n, what, [&v] { return v.Text(); })) continue;
    if (n == "user_group_id") {
      LoadReference(UserGroup, v, "id");
    } else if (n == "user_custom_fields") {
      SetHasCustomFields(true);
      for (const JsonValue& element : v.Items()) {
        std::string field_name;
        std::string value;
        for (const JsonMember& fm : element.Members()) {
          if (fm.name == "item") {
            value = fm.value.Text();
          } else if (fm.name == "custom_field") {
            for (const JsonMember& cm : fm.value.Members()) {
              if (cm.name == "name") field_name = cm.value.Text();
            }
          }
        }
        if (field_name.empty()) continue;
        if (what.keep_field && !what.keep_field(*this, field_name)) continue;
        TIdName& field = CampsAfegits.emplace_back();
        field.SetId(std::move(field_name));
        field.SetName(std::move(value));
      }
    } else if (n == "cards") {
      SetHasCards(true);
      if (what.cards) ForEachCard(v, [this](const TCard& card) { Cards.push_back(card); });
    }
  }
}

void ForEachCard(const JsonValue& cards, const std::function<void(const TCard&)>& fn) {
  // An array, or, from some servers, an object holding it in "rows".
  const JsonValue* rows = cards.IsObject() ? cards.Get("rows") : &cards;
  // An object without "rows" counts as having no cards.
  if (rows == nullptr) return;
  for (const JsonValue& element : rows->Items()) {
    const JsonValue* id = element.Get("id");
    // Only "id" is required. Other absent members leave the default of a fresh card, such as
    // Status 0 or an empty CardId.
    if (id == nullptr) continue;
    TCard card;
    card.SetId(id->Text());
    if (const JsonValue* c = element.Get("card_id")) card.SetCardId(c->Text());
    if (const JsonValue* c = element.Get("display_card_id")) card.SetDisplayCardId(c->Text());
    if (const JsonValue* c = element.Get("status")) card.SetStatus(StrToInt64(c->Text()));
    card.SetIsBlocked(TextIsTrue(element.Get("is_blocked")));
    card.SetIsAssigned(TextIsTrue(element.Get("is_assigned")));
    card.SetMobileCard(TextIsTrue(element.Get("mobile_card")));
    fn(card);
  }
}

void ForEachUserCard(const JsonValue& user, const std::function<void(const TCard&)>& fn) {
  // Walks the members instead of looking one up, so that a repeated "cards" member is visited each
  // time, just as TUser::Load appends each.
  for (const JsonMember& m : user.Members()) {
    if (m.name == "cards") ForEachCard(m.value, fn);
  }
}

int TUsers::Find(const std::string& UserId) const {
  for (std::size_t i = 0; i < user.size(); ++i) {
    // The match is exact, letter case included, and the index holds only until `user` is reordered
    // or shortened.
    if (user[i].UserId() == UserId) return static_cast<int>(i);
  }
  return -1;
}

void TDevice::Load(const JsonValue& jv) {
  for (const JsonMember& m : jv.Members()) {
    if (m.name == "id") {
      SetId(m.value.Text());
    } else if (m.name == "name") {
      SetName(m.value.Text());
    } else if (m.name == "status") {
      SetStatus(StrToInt64(m.value.Text()));
    } else if (m.name == "device_group_id") {
      LoadReference(DeviceGroup, m.value, "id");
    } else if (m.name == "device_type_id") {
      LoadReference(DeviceType, m.value, "id");
    }
  }
}

}  // namespace api_client
