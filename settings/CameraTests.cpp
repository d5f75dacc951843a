// The two connection tests of a camera tab.

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_client/Json.h"
#include "common/Comuns.h"
#include "service/CameraHttp.h"
#include "settings/FormControls.h"
#include "settings/Main.h"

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

void TFMain::b_ftp_test_Click(QPushButton* button) {
  SetTextColour(button, kRed);
  button->repaint();
  const int id = IntProperty(button, "Tag");
  try {
    const std::vector<std::string> list = {
        S(QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss"))};
    const std::string filename = S(CameraEdit(id, "ftp_filename")->text());
    DM_Comuns->SaveToFTP(list, S(CameraEdit(id, "comm_ip")->text()),
                         S(CameraEdit(id, "ftp_port")->text()),
                         S(CameraEdit(id, "ftp_username")->text()),
                         S(CameraEdit(id, "ftp_password")->text()), filename + ".TEST");
    SetTextColour(button, kGreen);
  } catch (const std::exception& e) {
    ShowError(this, std::string("\"FTP TEST\" ERROR: ") + e.what());
  }
}

void TFMain::RESTRequestHTTPProtocolError(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

void TFMain::b_rest_test_Click(QPushButton* button) {
  SetTextColour(button, kRed);
  button->repaint();
  const int id = IntProperty(button, "Tag");
  try {
    const std::string body = TCameraHttp::GetVersion(
        S(CameraEdit(id, "comm_ip")->text()), S(CameraEdit(id, "rest_port")->text()),
        S(CameraEdit(id, "rest_username")->text()), S(CameraEdit(id, "rest_password")->text()),
        &TFMain::RESTRequestHTTPProtocolError);
    const api_client::JsonValue answer = api_client::ParseJson(body);
    const std::string text =
        MemberText(answer, "unit", "name") + " V." + MemberText(answer, "unit", "major") + "." +
        MemberText(answer, "unit", "minor") + "." + MemberText(answer, "unit", "revision") +
        " / REST: V." + MemberText(answer, "rest", "major") + "." +
        MemberText(answer, "rest", "minor") + "." + MemberText(answer, "rest", "revision");
    auto* label = findChild<QLabel*>("l_rest_version_" + QString::number(id));
    if (label != nullptr) label->setText(Q(text));
    SetTextColour(button, kGreen);
  } catch (const std::exception& e) {
    ShowError(this, std::string("\"REST TEST\" ERROR: ") + e.what());
  }
}
