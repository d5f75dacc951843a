// The two connection tests of a camera tab, run on the tests' own thread.

#include "settings/CameraTests.h"

#include <QDateTime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_client/Json.h"
#include "camera_client/CameraHttp.h"
#include "common/Comuns.h"
#include "settings/FormControls.h"

using namespace settings;

namespace {

std::string MemberText(const api_client::JsonValue& root, const char* object, const char* member) {
  const api_client::JsonValue* o = root.Get(object);
  const api_client::JsonValue* v = (o != nullptr && o->IsObject()) ? o->Get(member) : nullptr;
  if (v == nullptr) {
    throw std::runtime_error(std::string("Member \"") + object + "." + member +
                             "\" missing in the answer");
  }
  return v->Text();
}

[[noreturn]] void RESTRequestHTTPProtocolError(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

}  // namespace

namespace settings {

CameraTestOutcome RunFtpTest(const CameraTestTarget& target) {
  try {
    const std::vector<std::string> list = {
        S(QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss"))};
    common::DM_Comuns->SaveToFTP(list, target.comm_ip, target.port, target.username,
                                 target.password, target.ftp_filename + ".TEST");
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

CameraTestOutcome RunRestTest(const CameraTestTarget& target) {
  try {
    const std::string body =
        TCameraHttp::GetVersion(target.comm_ip, target.port, target.username, target.password,
                                &RESTRequestHTTPProtocolError);
    const api_client::JsonValue answer = api_client::ParseJson(body);
    return {true,
            MemberText(answer, "unit", "name") + " V." + MemberText(answer, "unit", "major") + "." +
                MemberText(answer, "unit", "minor") + "." + MemberText(answer, "unit", "revision") +
                " / REST: V." + MemberText(answer, "rest", "major") + "." +
                MemberText(answer, "rest", "minor") + "." + MemberText(answer, "rest", "revision")};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace settings
