// The application page: what a click on the application button builds, from
// the camera table, the configuration key and Biostar2.

#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_client/Convert.h"
#include "api_client/Kivra_API.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/DDBB.h"
#include "common/DefaultEventTypes.h"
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
  const int generation = ++page_generation_;
  // Typed but not yet written: written before the tabs are read back.
  FlushFieldWrites();
  ClearRows(SB_IdHeaderConversion);
  ClearRows(SB_EventTypes);
  ClearRows(SB_WiegandFormats);
  ClearCameraTabs();
  L_aplicacio_header->clear();

  std::unique_ptr<TAPIRegistry> reg = TAPIRegistry::Create(ConfigKeyName, true);

  // The cameras come from the table's thread, after every write asked before.
  camera_store_.Post(
      this,
      [] {
        CameraList list;
        try {
          CameraRecord c;
          c.id = 1;
          while (dmDDBB->GetCamera(c.id, c.comm_ip, c.rest_port, c.rest_username, c.rest_password,
                                   c.ftp_port, c.ftp_username, c.ftp_password, c.ftp_filename)) {
            list.cameras.push_back(c);
            ++c.id;
          }
        } catch (const std::exception& e) {
          list.error = e.what();
        }
        return list;
      },
      [this, generation](const CameraList& list) {
        if (generation == page_generation_) ShowCameras(list);
      });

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

  int selected = 1;
  try {
    selected = reg->ReadInteger("wiegand_format");
  } catch (const std::exception&) {
    selected = 1;
    reg->WriteInteger("wiegand_format", 1);
  }
  // "None" is there whatever Biostar2 answers.
  AddWiegandFormatRadio(SB_WiegandFormats, "None", -1, selected, 19);
  reg.reset();

  // The session renewal and both lists, off the window's thread.
  SetListsBusy(true);
  api_client::TDM_KivraAPI* api = FAppConfig->gAPI.get();
  if (api == nullptr) {
    BiostarLists none;
    none.login_error = "Not logged in";
    ShowBiostarLists(none, selected);
  } else {
    FAppConfig->ApiQueue().Post(
        this, [api] { return FetchBiostarLists(*api); },
        [this, generation, selected](const BiostarLists& lists) {
          if (generation == page_generation_) ShowBiostarLists(lists, selected);
        });
  }
  TC->setCurrentWidget(TI_aplicacio);
}

void TFMain::ShowCameras(const CameraList& list) {
  if (!list.error.empty()) {
    // Without its cameras the page is not to be used.
    ShowError(this, list.error);
    imgConfigClick();
    return;
  }
  for (const CameraRecord& c : list.cameras) {
    AddCameraTab(TC_Cameras, c.id, c.comm_ip, c.rest_port, c.rest_username, c.rest_password,
                 c.ftp_port, c.ftp_username, c.ftp_password, c.ftp_filename);
  }
  if (list.cameras.empty()) {
    TI_Camera_AddClick();
  } else {
    TC_Cameras->setCurrentIndex(0);
  }
}

TFMain::BiostarLists TFMain::FetchBiostarLists(api_client::TDM_KivraAPI& api) {
  BiostarLists out;
  try {
    api_client::TResponse response;
    api.Logout(response);
    api.Login(response);
  } catch (const std::exception& e) {
    out.login_error = e.what();
  }
  try {
    api_client::TEventTypes list;
    api_client::TResponse response;
    api.getEventTypesList(response, list, {"UPDATE_", "ENROLL_", "DELETE_"});
    for (const auto& type : list.eventTypes) out.event_types.emplace_back(type.Code(), type.Name());
  } catch (const std::exception& e) {
    out.event_types_error = e.what();
  }
  try {
    api_client::TWiegandFormats list;
    api_client::TResponse response;
    api.getWiegandFormats(response, list);
    for (const auto& format : list.wiegandFormat)
      out.wiegand.emplace_back(format.Id(), format.Name());
  } catch (const std::exception& e) {
    out.wiegand_error = e.what();
  }
  return out;
}

void TFMain::ShowBiostarLists(const BiostarLists& lists, int selected_format) {
  SetListsBusy(false);
  if (!lists.login_error.empty()) {
    ShowError(this, "ERROR Kivra-API Logout/Login:" + lists.login_error);
  }

  try {
    std::unique_ptr<TAPIRegistry> reg = TAPIRegistry::Create(ConfigKeyName, true);
    for (const auto& [number, type_name] : lists.event_types) {
      const std::string code = std::to_string(number);
      const std::string name = "event_type_" + code;
      bool checked = false;
      try {
        checked = reg->ReadBool(name);
      } catch (const std::exception&) {
        checked = IsDefaultEventType(number);
        if (checked) reg->WriteBool(name, true);
      }
      AddEventTypeRow(SB_EventTypes, code, type_name, checked, 25);
    }
    if (!lists.event_types_error.empty()) throw std::runtime_error(lists.event_types_error);
  } catch (const std::exception& e) {
    ShowError(this, std::string("ERROR getEventTypesList:") + e.what());
  }

  try {
    for (const auto& [id, name] : lists.wiegand) {
      if (name.empty()) continue;
      AddWiegandFormatRadio(SB_WiegandFormats, name, api_client::StrToInt(id), selected_format, 19);
    }
    if (!lists.wiegand_error.empty()) throw std::runtime_error(lists.wiegand_error);
  } catch (const std::exception& e) {
    ShowError(this, std::string("ERROR getWiegandFormats:") + e.what());
  }
}

// While Biostar2 is asked, each list says so in a row of its own.
void TFMain::SetListsBusy(bool busy) {
  for (QScrollArea* list : {SB_EventTypes, SB_WiegandFormats}) {
    const QString name = list->objectName() + "_loading";
    QWidget* row = list->widget()->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    if (!busy) {
      delete row;
      continue;
    }
    if (row != nullptr) continue;
    auto* label = new QLabel("Asking Biostar2 ...", list->widget());
    label->setObjectName(name);
    label->setFixedHeight(19);
    AppendRow(list, label);
  }
}

bool TFMain::Busy() const {
  return !(FAppConfig->ApiQueue().Idle() && camera_store_.Idle() && camera_tests_.Idle());
}
