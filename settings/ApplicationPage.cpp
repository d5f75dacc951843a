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
#include "settings/CameraTabs.h"
#include "settings/FormControls.h"
#include "settings/Main.h"
#include "settings/RegistryWrites.h"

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
  cameras_->FlushFieldWrites();
  ClearRows(SB_IdHeaderConversion);
  ClearRows(SB_EventTypes);
  ClearRows(SB_WiegandFormats);
  ClearCameraTabs();
  L_aplicacio_header->clear();
  lists_.reset();
  selected_format_.reset();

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

  // The rules from the registry's thread, after the writes under way: a store
  // held by another program delays them, never the window.
  FAppConfig->RegistryWrites().Read(this, &TFMain::ReadRules,
                                    [this, generation](const StoredRules& stored) {
                                      if (generation == page_generation_) ShowRules(stored);
                                    });

  // The session renewal and both lists, off the window's thread.
  SetListsBusy(true);
  api_client::TDM_KivraAPI* api = FAppConfig->gAPI.get();
  FAppConfig->ApiQueue().Post(
      this, [api] { return FetchBiostarLists(api); },
      [this, generation](const BiostarLists& lists) {
        if (generation == page_generation_) ShowBiostarLists(lists);
      });
  TC->setCurrentWidget(TI_aplicacio);
}

TFMain::StoredRules TFMain::ReadRules() {
  StoredRules out;
  try {
    std::unique_ptr<TAPIRegistry> reg = TAPIRegistry::Create(ConfigKeyName, true);
    for (int n = 1;; ++n) {
      const std::string header = reg->ReadString("IdHeader_" + std::to_string(n));
      if (header.empty()) break;
      StoredRule rule{header, {}};
      try {
        rule.number = reg->ReadString("IdConversionNum_" + std::to_string(n));
      } catch (const platform::RegistryError&) {
        // Not a text: shown as a rule without a number.
      }
      out.rules.push_back(rule);
    }
    try {
      out.selected_format = reg->ReadInteger("wiegand_format");
    } catch (const std::exception&) {
      out.selected_missing = true;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
    out.selected_missing = true;
  }
  return out;
}

// Every rule that can be read is shown; one the service cannot use is marked.
void TFMain::ShowRules(const StoredRules& stored) {
  ClearRows(SB_IdHeaderConversion);
  int n = 0;
  for (const StoredRule& rule : stored.rules) {
    AddIdHeaderRowText(SB_IdHeaderConversion, ++n, rule.header, rule.number, 25, true);
  }
  if (n == 0) AddIdHeaderRow(SB_IdHeaderConversion, 1, "", 0, 25);
  if (!stored.error.empty()) ShowError(this, "ERROR Id. Header Conversion:" + stored.error);

  selected_format_ = stored.selected_missing ? 1 : stored.selected_format;
  if (stored.selected_missing) FAppConfig->RegistryWrites().SetInteger("wiegand_format", 1);
  // "None" is there whatever Biostar2 answers.
  AddWiegandFormatRadio(SB_WiegandFormats, "None", -1, *selected_format_, 19);
  ShowWiegandFormats();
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

TFMain::BiostarLists TFMain::FetchBiostarLists(api_client::TDM_KivraAPI* api) {
  BiostarLists out;
  if (api == nullptr) {
    out.login_error = "Not logged in";
  } else {
    try {
      api_client::TResponse response;
      api->Logout(response);
      api->Login(response);
    } catch (const std::exception& e) {
      out.login_error = e.what();
    }
    try {
      api_client::TEventTypes list;
      api_client::TResponse response;
      api->getEventTypesList(response, list, {"UPDATE_", "ENROLL_", "DELETE_"});
      for (const auto& type : list.eventTypes) {
        out.event_types.emplace_back(type.Code(), type.Name());
      }
    } catch (const std::exception& e) {
      out.event_types_error = e.what();
    }
    try {
      api_client::TWiegandFormats list;
      api_client::TResponse response;
      api->getWiegandFormats(response, list);
      for (const auto& format : list.wiegandFormat) {
        out.wiegand.emplace_back(format.Id(), format.Name());
      }
    } catch (const std::exception& e) {
      out.wiegand_error = e.what();
    }
  }
  // What the lists show checked, read here too: the window never waits for the store.
  try {
    std::unique_ptr<TAPIRegistry> reg = TAPIRegistry::Create(ConfigKeyName, true);
    for (const auto& type : out.event_types) {
      try {
        out.event_checks.push_back(reg->ReadBool("event_type_" + std::to_string(type.first)) ? 1
                                                                                             : 0);
      } catch (const std::exception&) {
        out.event_checks.push_back(-1);
      }
    }
  } catch (const std::exception&) {
    out.event_checks.assign(out.event_types.size(), -1);
  }
  return out;
}

void TFMain::ShowBiostarLists(const BiostarLists& lists) {
  SetListsBusy(false);
  if (!lists.login_error.empty()) {
    ShowError(this, "ERROR Kivra-API Logout/Login:" + lists.login_error);
  }
  TRegistryWrites& writes = FAppConfig->RegistryWrites();

  try {
    for (std::size_t i = 0; i < lists.event_types.size(); ++i) {
      const auto& [number, type_name] = lists.event_types[i];
      const std::string code = std::to_string(number);
      const int stored = i < lists.event_checks.size() ? lists.event_checks[i] : -1;
      bool checked = stored == 1;
      if (stored < 0) {
        checked = IsDefaultEventType(number);
        if (checked) writes.SetBool("event_type_" + code, true);
      }
      AddEventTypeRow(SB_EventTypes, code, type_name, checked, 25);
    }
    if (!lists.event_types_error.empty()) throw std::runtime_error(lists.event_types_error);
  } catch (const std::exception& e) {
    ShowError(this, std::string("ERROR getEventTypesList:") + e.what());
  }

  lists_ = lists;
  ShowWiegandFormats();
}

void TFMain::ShowWiegandFormats() {
  if (!lists_ || !selected_format_) return;
  const BiostarLists lists = std::move(*lists_);
  lists_.reset();
  try {
    for (const auto& [id, name] : lists.wiegand) {
      if (name.empty()) continue;
      AddWiegandFormatRadio(SB_WiegandFormats, name, api_client::StrToInt(id), *selected_format_,
                            19);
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
  return !(FAppConfig->ApiQueue().Idle() && camera_store_.Idle() && camera_tests_.Idle() &&
           FAppConfig->RegistryWrites().Idle());
}

QLabel* TFMain::ListNote(const QScrollArea* list) const {
  return findChild<QLabel*>(list->objectName() + "_note");
}

// One note per list, beside its caption: what is not stored, and rules the service cannot use.
void TFMain::SetListNote(QScrollArea* list, QWidget* row, const QString& note) {
  if (row != nullptr) {
    row->setProperty("storeNote", note);
    row->setAccessibleDescription(note);
  }
  QStringList lines;
  for (QWidget* w : list->widget()->findChildren<QWidget*>()) {
    for (const char* kind : {"storeNote", "ruleNote"}) {
      const QString text = w->property(kind).toString();
      if (!text.isEmpty() && !lines.contains(text)) lines << text;
    }
  }
  QLabel* label = ListNote(list);
  if (label == nullptr) return;
  label->setText(lines.join("\n"));
  label->setToolTip(label->text());
  label->setVisible(!lines.isEmpty());
}
