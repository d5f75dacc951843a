// The application page: what a click on the application button builds, from
// the camera table, the configuration key and Biostar2.

#include <QButtonGroup>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api_client/Convert.h"
#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/DDBB.h"
#include "settings/AppConfig.h"
#include "settings/FormControls.h"
#include "settings/Main.h"

using namespace settings;

QVBoxLayout* TFMain::RowsOf(QScrollArea* owner) {
  return static_cast<QVBoxLayout*>(owner->widget()->layout());
}

void TFMain::AppendRow(QScrollArea* owner, QWidget* row) {
  row->setParent(owner->widget());
  RowsOf(owner)->addWidget(row);
  row->show();
}

void TFMain::ClearRows(QScrollArea* owner) {
  const auto rows = owner->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* row : rows) {
    if (auto* radio = qobject_cast<QRadioButton*>(row)) WiegandGroup->removeButton(radio);
    delete row;
  }
}

void TFMain::ClearCameraTabs() {
  for (int i = TC_Cameras->count() - 1; i >= 0; --i) {
    QWidget* tab = TC_Cameras->widget(i);
    if (tab == TI_Camera_Add) continue;
    TC_Cameras->removeTab(i);
    delete tab;
  }
}

void TFMain::BuildApplicationPage() {
  ClearRows(SB_IdHeaderConversion);
  ClearRows(SB_EventTypes);
  ClearRows(SB_WiegandFormats);
  ClearCameraTabs();

  std::unique_ptr<TAPIRegistry> reg = TAPIRegistry::Create(ConfigKeyName, true);

  bool any_camera = false;
  int j = 1;
  std::string comm_ip, rest_port, rest_username, rest_password, ftp_port, ftp_username,
      ftp_password, ftp_filename;
  while (dmDDBB->GetCamera(j, comm_ip, rest_port, rest_username, rest_password, ftp_port,
                           ftp_username, ftp_password, ftp_filename)) {
    AddCameraTab(TC_Cameras, j, comm_ip, rest_port, rest_username, rest_password, ftp_port,
                 ftp_username, ftp_password, ftp_filename);
    any_camera = true;
    ++j;
  }
  if (!any_camera) {
    TI_Camera_AddClick();
  } else {
    TC_Cameras->setCurrentIndex(0);
  }

  api_client::TDM_KivraAPI& api = *FAppConfig->gAPI;
  try {
    api_client::TResponse response;
    api.Logout(response);
    api.Login(response);
  } catch (const std::exception& e) {
    ShowError(this, std::string("ERROR Kivra-API Logout/Login:") + e.what());
  }

  for (int n = 1;; ++n) {
    try {
      const std::string header = reg->ReadString("IdHeader_" + std::to_string(n));
      if (header.empty()) {
        if (n == 1) AddIdHeaderRow(SB_IdHeaderConversion, 1, "", 0, 25);
        break;
      }
      const int number =
          api_client::StrToInt(reg->ReadString("IdConversionNum_" + std::to_string(n)));
      AddIdHeaderRow(SB_IdHeaderConversion, n, header, number, 25);
    } catch (const std::exception& e) {
      ShowError(this, std::string("ERROR Id. Header Conversion:") + e.what());
      break;
    }
  }

  try {
    api_client::TEventTypes list;
    api_client::TResponse response;
    api.getEventTypesList(response, list, {"UPDATE_", "ENROLL_", "DELETE_"});
    static const std::vector<std::string> kDefaultCodes = {"8704", "8192", "9216"};
    for (const auto& type : list.eventTypes) {
      const std::string code = std::to_string(type.Code());
      const std::string name = "event_type_" + code;
      bool checked = false;
      try {
        checked = reg->ReadBool(name);
      } catch (const std::exception&) {
        checked =
            std::find(kDefaultCodes.begin(), kDefaultCodes.end(), code) != kDefaultCodes.end();
        if (checked) reg->WriteBool(name, true);
      }
      AddEventTypeRow(SB_EventTypes, code, type.Name(), checked, 25);
    }
  } catch (const std::exception& e) {
    ShowError(this, std::string("ERROR getEventTypesList:") + e.what());
  }

  try {
    api_client::TWiegandFormats list;
    api_client::TResponse response;
    api.getWiegandFormats(response, list);
    int selected = 1;
    try {
      selected = reg->ReadInteger("wiegand_format");
    } catch (const std::exception&) {
      selected = 1;
      reg->WriteInteger("wiegand_format", 1);
    }
    AddWiegandFormatRadio(SB_WiegandFormats, "None", -1, selected, 19);
    for (const auto& format : list.wiegandFormat) {
      if (format.Name().empty()) continue;
      AddWiegandFormatRadio(SB_WiegandFormats, format.Name(), api_client::StrToInt(format.Id()),
                            selected, 19);
    }
  } catch (const std::exception& e) {
    ShowError(this, std::string("ERROR getWiegandFormats:") + e.what());
  }

  reg.reset();
  TC->setCurrentWidget(TI_aplicacio);
}
