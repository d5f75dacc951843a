#include "api_client/ClientHelpers.h"
#include "api_client/Kivra_API.h"

namespace api_client {

using namespace client_detail;

namespace {

// The event-type list goes into the body as numbers only.
void EventTypeValues(JsonBuilder& body, const std::string& t_evttyp) {
  JsonValue list = ParseJson("[" + t_evttyp + "]");
  for (const JsonValue& item : list.Items()) {
    if (!item.IsNumber()) throw JsonError("Not a list of numbers: '" + t_evttyp + "'");
  }
  body.Value(list);
}

void EventConditionsTail(JsonBuilder& body, const std::string& t_device,
                         const std::string& t_evttyp) {
  body.StartObject().Key("column").String("device_id").Key("operator").Int(0);
  body.Key("values").StartArray().String(t_device).EndArray().EndObject();
  body.StartObject().Key("column").String("event_type_id").Key("operator").Int(2);
  body.Key("values");
  EventTypeValues(body, t_evttyp);
  body.EndObject();
}

void EventOrders(JsonBuilder& body, bool descending) {
  body.Key("orders").StartArray().StartObject();
  body.Key("column").String("datetime").Key("descending").Bool(descending);
  body.EndObject().EndArray();
}

}  // namespace

const JsonValue* TDM_KivraAPI::SearchEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                            const std::string& body) {
  const JsonValue& answer = Execute(Method::Post, "events/search", &body);
  ReadResponse(response, answer);
  if (response.ok) {
    ForEachRow(answer, "EventCollection",
               [&marcatges](const JsonValue& row) { marcatges.emplace_back().Load(row); });
  }
  return &answer;
}

const JsonValue* TDM_KivraAPI::getEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                         const std::string& t_datetime_ultim_llegit,
                                         const std::string& t_device, const std::string& t_evttyp) {
  JsonBuilder body;
  body.StartObject().Key("Query").StartObject();
  body.Key("limit").Int(3000);
  body.Key("conditions").StartArray();
  if (!t_datetime_ultim_llegit.empty()) {
    body.StartObject().Key("column").String("datetime").Key("operator").Int(5);
    body.Key("values").StartArray().String(t_datetime_ultim_llegit).EndArray().EndObject();
  }
  EventConditionsTail(body, t_device, t_evttyp);
  body.EndArray();
  EventOrders(body, false);
  body.EndObject().EndObject();
  return SearchEvents(response, marcatges, body.str());
}

const JsonValue* TDM_KivraAPI::getEvents(TResponse& response, std::vector<TMarcatge>& marcatges,
                                         const std::string& t_dInici, const std::string& t_dFi,
                                         const std::string& t_device, const std::string& t_evttyp,
                                         bool t_descending) {
  JsonBuilder body;
  body.StartObject().Key("Query").StartObject();
  body.Key("limit").Int(3000);
  body.Key("conditions").StartArray();
  body.StartObject().Key("column").String("datetime").Key("operator").Int(3);
  body.Key("values").StartArray().String(t_dInici).String(t_dFi).EndArray().EndObject();
  EventConditionsTail(body, t_device, t_evttyp);
  body.EndArray();
  EventOrders(body, t_descending);
  body.EndObject().EndObject();
  return SearchEvents(response, marcatges, body.str());
}

}  // namespace api_client
