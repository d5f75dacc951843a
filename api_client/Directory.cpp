#include "api_client/ClientHelpers.h"
#include "api_client/Kivra_API.h"

namespace api_client {

using namespace client_detail;

const JsonValue* TDM_KivraAPI::getWiegandFormats(TResponse& response,
                                                 TWiegandFormats& wiegandFormats) {
  const JsonValue& answer = Execute(Method::Get, "cards/wiegand_formats");
  ForEachRow(answer, "WiegandFormatCollection", [&wiegandFormats](const JsonValue& row) {
    wiegandFormats.wiegandFormat.emplace_back().Load(row);
  });
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getEventTypes(TResponse& response) {
  const JsonValue& answer = Execute(Method::Get, "event_types");
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getEventTypesList(TResponse& response, TEventTypes& event_types,
                                                 const std::vector<std::string>& filter) {
  const JsonValue* answer = getEventTypes(response);
  ReadResponse(response, *answer);
  if (!response.ok) return nullptr;
  ForEachRow(*answer, "EventTypeCollection", [&](const JsonValue& row) {
    const JsonValue* name = row.Get("name");
    if (name == nullptr) return;
    std::string text = name->Text();
    for (const std::string& f : filter) {
      if (!f.empty() && text.find(f) != std::string::npos) {
        event_types.eventTypes.emplace_back().Load(row);
        return;
      }
    }
  });
  return answer;
}

const JsonValue* TDM_KivraAPI::getUserGroups(TResponse& response, TUserGroups& userGroups) {
  std::string text = "{}";
  const JsonValue& answer = Execute(Method::Post, "v2/user_groups/search", &text);
  ForEachRow(answer, "UserGroupCollection", [&userGroups](const JsonValue& row) {
    userGroups.userGroup.emplace_back().Load(row);
  });
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::Kivra_getUserGroups(TResponse& response, T2UserGroups& userGroups) {
  const JsonValue& answer = Execute(Method::Get, "user_groups");
  ForEachRow(answer, "UserGroupCollection", [&userGroups](const JsonValue& row) {
    userGroups.userGroup.emplace_back().Load(row);
  });
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::addUserGroups(TResponse& response, const std::string& t_name,
                                             const std::string& t_parent_id) {
  JsonBuilder body;
  body.StartObject().Key("UserGroup").StartObject();
  body.Key("parent_id").StartObject().Key("id").Number(t_parent_id).EndObject();
  body.Key("name").String(t_name);
  body.EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "user_groups", &text);
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::DoorList(TResponse& response) {
  JsonBuilder body;
  body.StartObject();
  body.Key("limit").Int(1000);
  body.Key("search_text").String("");
  body.Key("door_group_id").String("1");
  body.Key("order_by").String("name:false");
  body.EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "v2/doors/search", &text);
  ReadResponse(response, answer);
  return &answer;
}

void TDM_KivraAPI::DoorList(TResponse& response, std::vector<TIdName>& doors) {
  const JsonValue* answer = DoorList(response);
  ForEachRow(*answer, "DoorCollection", [&doors](const JsonValue& row) {
    TIdName door;
    door.Load(row);
    doors.push_back(std::move(door));
  });
}

const JsonValue* TDM_KivraAPI::DoorOpen(TResponse& response, std::int32_t door_id) {
  JsonBuilder body;
  body.StartObject().Key("DoorCollection").StartObject();
  body.Key("total").Int(1);
  body.Key("rows").StartArray().StartObject().Key("id").Int(door_id).EndObject().EndArray();
  body.EndObject().EndObject();
  std::string text = body.str();
  const JsonValue& answer = Execute(Method::Post, "doors/open", &text);
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getDevices(TResponse& response) {
  const JsonValue& answer = Execute(Method::Get, "devices");
  ReadResponse(response, answer);
  return &answer;
}

const JsonValue* TDM_KivraAPI::getDevicesList(TResponse& response, TDevices& devices) {
  const JsonValue* answer = getDevices(response);
  ReadResponse(response, *answer);
  if (!response.ok) return &empty_answer_;
  ForEachRow(*answer, "DeviceCollection",
             [&devices](const JsonValue& row) { devices.device.emplace_back().Load(row); });
  return answer;
}

}  // namespace api_client
