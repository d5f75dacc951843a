// The two connection tests of a camera tab: started on the window's thread,
// run on the tests' own thread, their outcome shown when they end.

#include "settings/CameraTests.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_client/Json.h"
#include "camera_client/CameraHttp.h"
#include "common/Comuns.h"
#include "settings/BackgroundQueue.h"
#include "settings/CameraTabs.h"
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
                                &TCameraTabs::RESTRequestHTTPProtocolError);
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

void TCameraTabs::RESTRequestHTTPProtocolError(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

void TCameraTabs::RunCameraTest(QPushButton* button, bool rest) {
  if (!button->isEnabled()) return;
  const int id = IntProperty(button, "Tag");
  CameraTestTarget target;
  try {
    target.comm_ip = S(CameraEdit(id, "comm_ip")->text());
    const char* prefix = rest ? "rest_" : "ftp_";
    target.port = S(CameraEdit(id, (std::string(prefix) + "port").c_str())->text());
    target.username = S(CameraEdit(id, (std::string(prefix) + "username").c_str())->text());
    target.password = S(CameraEdit(id, (std::string(prefix) + "password").c_str())->text());
    if (!rest) target.ftp_filename = S(CameraEdit(id, "ftp_filename")->text());
  } catch (const std::exception& e) {
    host_.ShowPageError(e.what());
    return;
  }
  // Red and disabled while it runs: the colour tells the last outcome.
  SetTextColour(button, kRed);
  button->setEnabled(false);
  QPointer<QPushButton> guard(button);
  host_.CameraTests().Post(
      this, [target, rest] { return rest ? RunRestTest(target) : RunFtpTest(target); },
      [this, guard, rest, id](const CameraTestOutcome& outcome) {
        if (guard.isNull()) return;  // the tab went meanwhile
        guard->setEnabled(true);
        if (!outcome.ok) {
          host_.ShowPageError(std::string(rest ? "\"REST TEST\" ERROR: " : "\"FTP TEST\" ERROR: ") +
                              outcome.text);
          return;
        }
        if (rest) {
          if (auto* label =
                  host_.PageWindow()->findChild<QLabel*>("l_rest_version_" + QString::number(id))) {
            label->setText(Q(outcome.text));
          }
        }
        SetTextColour(guard, kGreen);
      });
}

void TCameraTabs::b_ftp_test_Click(QPushButton* button) { RunCameraTest(button, false); }

void TCameraTabs::b_rest_test_Click(QPushButton* button) { RunCameraTest(button, true); }
