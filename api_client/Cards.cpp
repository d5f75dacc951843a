#include "api_client/ClientHelpers.h"
#include "api_client/Convert.h"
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

namespace {

// A card's members as "cards" rows and "v2/cards/registered" write them: the
// card and, where the row names one, its holder.
void LoadCardMembers(const JsonValue& row, TCard& card) {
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
}

}  // namespace

bool TDM_KivraAPI::FindRegisteredCard(TResponse& response, TCard& card, const std::string& card_id,
                                      const JsonValue*& found) {
  const JsonValue* answer = nullptr;
  try {
    answer = &Execute(Method::Get, "v2/cards/registered?card_id=" + EscapeValue(card_id));
  } catch (const SessionEndedError&) {
    throw;
  } catch (const ApiError&) {
    return false;  // a server without the request: 404 or the like
  }
  TResponse answered;
  ReadResponse(answered, *answer);
  if (!answered.ok) return false;
  const JsonValue* row = answer->Get("Card");
  if (row == nullptr || !row->IsObject()) {
    // Known to the server, and no card has that number.
    ReadResponse(response, *answer);
    response.ok = false;
    found = nullptr;
    return true;
  }
  // A card is never taken from whoever holds it: an answer that does not say
  // who that is leaves the question to the card listing.
  if (row->Get("user_id") == nullptr && row->Get("is_assigned") == nullptr) return false;
  const JsonValue* number = row->Get("card_id");
  if (number == nullptr) number = row->Get("crdCsn");
  if (number != nullptr && number->Text() != card_id) return false;
  TCard loaded;
  loaded.SetCardId(card_id);
  LoadCardMembers(*row, loaded);
  card = loaded;
  ReadResponse(response, *answer);
  found = answer->Retain(*row);
  return true;
}

const JsonValue* TDM_KivraAPI::getCard(TResponse& response, TCard& card,
                                       const std::string& card_id) {
  const JsonValue* found = nullptr;
  if (FindRegisteredCard(response, card, card_id, found)) return found;
  constexpr std::int32_t kPage = 200;
  std::int32_t offset = 0;
  std::int32_t total = 0;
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
      LoadCardMembers(row, card);
    });
    if (found != nullptr) return found;
    if (static_cast<std::int64_t>(total) <= static_cast<std::int64_t>(offset) + kPage) {
      return nullptr;
    }
    offset += kPage;
  }
}

void TDM_KivraAPI::getCardsEach(TResponse& response, std::int32_t page,
                                const std::function<void(const TCard&)>& each) {
  std::int32_t offset = 0;
  std::int32_t total = 0;
  for (;;) {
    const JsonValue* answer = getCards(response, total, offset, page);
    if (!response.ok) return;
    std::int32_t rows = 0;
    // The visitor makes no request, so the page is read in place.
    ForEachRow(*answer, "CardCollection", [&](const JsonValue& row) {
      TCard card;
      LoadCardMembers(row, card);
      each(card);
      ++rows;
    });
    // On by what came: a server that pages shorter than asked loses no card, and
    // one whose total is more than it holds ends at its first empty page.
    if (rows == 0 || static_cast<std::int64_t>(offset) + rows >= total) return;
    offset += rows;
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
