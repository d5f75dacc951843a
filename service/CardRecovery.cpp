// A card that exists in Biostar2 but was never assigned to its user: a stop,
// an outage or a refused assignment between the card's creation and the
// user's update. Its creation is refused at every later run since the number
// exists, so the run looks it up and assigns it instead.
#include <stdexcept>

#include "service/CardSync.h"
#include "service/LogText.h"

using api_client::TCard;
using api_client::TResponse;
using api_client::TUser;

namespace service {

bool TCardSync::AssignExistingCard(api_client::TDM_KivraAPI& api, TResponse& response,
                                   const TUser& user, const std::string& number,
                                   TCardList card_list, const TUserOutput& out) {
  TSyncReport* report = out.report;
  const LogFunction& log = out.log != nullptr ? *out.log : site_.Log();
  TCard card;
  try {
    TResponse lookup;  // `response` keeps the refusal for the caller's lines
    api.getCard(lookup, card, number);
    if (!lookup.ok) return false;
  } catch (const api_client::SessionEndedError&) {
    throw;
  } catch (const std::exception&) {
    return false;  // the refusal stands as it is
  }
  const std::string uid = LogText(user.UserId());
  if ((!card.UserId().empty() || card.IsAssigned()) && card.UserId() != user.UserId()) {
    // Never taken from whoever holds it.
    log("ERROR User " + uid + " on \"postCard\" -> Id." + number + ": " +
        LogText(response.message));
    throw std::runtime_error("Card " + number + " exists and belongs to user " +
                             (card.UserId().empty() ? std::string("(unknown)") : card.UserId()) +
                             ": not assigned");
  }
  card_list.AddNew(card.Id());
  api.putUser(response, user.UserId(), "{\"User\": {\"cards\":[" + card_list.Text() + "]}}");
  if (response.ok) {
    if (report != nullptr) ++report->assigned;
    log("User " + uid + " -> Assigned Existing Card: " + number + " [" +
        LogText(card_list.ForLog()) + "]");
  } else {
    if (report != nullptr) {
      ++report->refused;
      report->last_error =
          "User " + user.UserId() + " on \"putUser\" -> " + number + ": " + response.message;
    }
    log("ERROR User " + uid + " on \"putUser\" -> " + number + " [" + LogText(card_list.ForLog()) +
        "]: " + LogText(response.message));
  }
  return true;
}

}  // namespace service
