#include "api_client/ClientHelpers.h"
#include "api_client/Kivra_API.h"

namespace api_client {

using namespace client_detail;

const JsonValue* TDM_KivraAPI::getCards(TResponse& response, std::int32_t& total,
                                        std::int32_t offset, std::int32_t limit) {
  total = 0;
  const JsonValue& answer = Execute(
      Method::Get, "cards?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit));
  for (const JsonMember& c : answer.Members()) {
    if (c.name != "CardCollection") continue;
    for (const JsonMember& m : c.value.Members()) {
      if (m.name == "total") {
        total = StrToInt(m.value.Text());
        break;
      }
    }
  }
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getCard(TResponse& response, TCard& card,
                                       const std::string& card_id) {
  constexpr std::int32_t kPage = 200;
  std::int32_t offset = 0;
  std::int32_t total = 0;
  const JsonValue* found = nullptr;
  for (;;) {
    const JsonValue* answer = getCards(response, total, offset, kPage);
    if (!response.ok) return &empty_answer_;
    response.ok = false;
    ForEachRow(*answer, "CardCollection", [&](const JsonValue& row) {
      if (found != nullptr) return;
      const JsonValue* number = row.Get("card_id");
      if (number == nullptr || number->Text() != card_id) return;
      response.ok = true;
      found = answer->Retain(row);
      for (const JsonMember& m : row.Members()) {
        const std::string& t = m.value.Text();
        if (m.name == "card_id") {
          card.SetCardId(t);
        } else if (m.name == "id") {
          card.SetId(t);
        } else if (m.name == "display_card_id") {
          card.SetDisplayCardId(t);
        } else if (m.name == "status") {
          card.SetStatus(StrToInt64(t));
        } else if (m.name == "is_blocked") {
          card.SetIsBlocked(StrToBool(t));
        } else if (m.name == "is_assigned") {
          card.SetIsAssigned(StrToBool(t));
        } else if (m.name == "mobile_card") {
          card.SetMobileCard(StrToBool(t));
        } else if (m.name == "user_id") {
          for (const JsonMember& u : m.value.Members()) {
            if (u.name == "user_id") {
              card.SetUserId(u.value.Text());
            } else if (u.name == "name") {
              card.SetUserName(u.value.Text());
            }
          }
        }
      }
    });
    if (found != nullptr) return found;
    if (static_cast<std::int64_t>(total) <= static_cast<std::int64_t>(offset) + kPage) {
      return nullptr;
    }
    offset += kPage;
  }
}

const JsonValue* TDM_KivraAPI::postCard(TResponse& response, std::uint8_t t_card_type_id,
                                        std::uint8_t t_card_type, const std::string& t_card_id,
                                        const std::string& t_wiegand_format_id) {
  JsonBuilder body;
  body.StartObject().Key("CardCollection").StartObject().Key("rows").StartArray().StartObject();
  body.Key("card_type").StartObject();
  body.Key("id").String(std::to_string(t_card_type_id));
  body.Key("type").String(std::to_string(t_card_type));
  body.EndObject();
  body.Key("card_id").String(t_card_id);
  body.Key("display_card_id").String(t_card_id);
  body.Key("idDel").Bool(false);
  body.Key("wiegand_format_id").StartObject().Key("id").String(t_wiegand_format_id).EndObject();
  body.EndObject().EndArray().EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "cards", &text);
  ReadResponse(response, answer);
  return &answer;
}

std::string TDM_KivraAPI::postCard(TResponse& response, std::string& new_id,
                                   std::uint8_t t_card_type_id, std::uint8_t t_card_type,
                                   const std::string& t_card_id,
                                   const std::string& t_wiegand_format_id) {
  new_id.clear();
  std::string text =
      postCard(response, t_card_type_id, t_card_type, t_card_id, t_wiegand_format_id)->ToJson();
  if (!response.ok) return text;
  JsonValue again = ParseJson(text);
  const JsonValue* id = again.FindValue("CardCollection.rows[0].id");
  if (again.Get("CardCollection") != nullptr &&
      PositiveInteger(again.FindValue("CardCollection.total")) && id != nullptr) {
    new_id = id->Text();
  } else {
    response.ok = false;
  }
  return text;
}

}  // namespace api_client
