#include "api_client/ClientHelpers.h"
#include "api_client/Kivra_API.h"
#include "platform/host_address.h"
#include "platform/text.h"

namespace api_client {

using namespace client_detail;

const JsonValue* TDM_KivraAPI::Login(TResponse& response, bool isHTTPS, const std::string& t_ip,
                                     const std::string& t_port, const std::string& t_login_id,
                                     const std::string& t_password) {
  std::string address = std::string(isHTTPS ? "https" : "http") + "://" + platform::UrlHost(t_ip) +
                        ":" + t_port + "/api/";
  return Login(response, address, t_login_id, t_password);
}

const JsonValue* TDM_KivraAPI::Login(TResponse& response, const std::string& t_url,
                                     const std::string& t_login_id, const std::string& t_password) {
  url = t_url;
  login_id = t_login_id;
  password = t_password;
  const JsonValue* answer = Login(response);
  if (!response.ok) throw ApiError("Invalid Login");
  return answer;
}

const JsonValue& TDM_KivraAPI::PostLogin(TResponse& response) {
  if (platform::AsciiLower(url).rfind("https:", 0) == 0) {
    rules_.pinned = LoadTrustedServer();
    trust_ = std::make_shared<TTrustCheck>(rules_.pinned, rules_.trust.ca_file);
  }
  JsonBuilder body;
  body.StartObject().Key("User").StartObject();
  body.Key("login_id").String(login_id).Key("password").String(password);
  body.EndObject().EndObject();
  std::string text = body.str();
  Perform(Method::Post, "login", &text, false);
  bs_session_id = rest_response_.Header("bs-session-id");
  const JsonValue& answer = ParseAnswer();
  ReadResponse(response, answer);
  return answer;
}

const JsonValue* TDM_KivraAPI::Login(TResponse& response) {
  const JsonValue& answer = PostLogin(response);
  PublishToken();
  return &answer;
}

const JsonValue* TDM_KivraAPI::Logout(TResponse& response) {
  const JsonValue& answer = ExecuteOnce(Method::Post, "logout");
  bs_session_id.clear();
  PublishToken();
  ReadResponse(response, answer);
  // A session the server has ended already is as logged out as can be.
  if (rules_.renew_session && response.code == "10") response.ok = true;
  return &answer;
}

std::string TDM_KivraAPI::FieldName_AllowedCharacters(const std::string& srcStr) {
  std::string out = srcStr;
  for (char& c : out) {
    if (c == '.' || c == '\'' || c == '"') c = ' ';
  }
  return out;
}

std::string TDM_KivraAPI::FieldPhone_AllowedCharacters(const std::string& srcStr) {
  std::string out;
  for (char c : srcStr) {
    if ((c >= '0' && c <= '9') || c == '+') out += c;
  }
  return out;
}

}  // namespace api_client
