#include "settings/Main.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/DDBB.h"
#include "settings/AppConfig.h"
#include "settings/ApplicationPage.h"
#include "settings/CameraTabs.h"
#include "settings/FormControls.h"
#include "settings/ServicePanel.h"

TFMain* FMain = nullptr;

using namespace settings;

namespace {

// The manager gives a start 30 s to report; a stop waits as long.
constexpr unsigned long kServiceActionCloseLimitMs = 40000;

}  // namespace

TFMain::TFMain(QWidget* parent) : QWidget(parent) {
  setObjectName("FMain");
  ImageList = {QIcon(":/images/add.png"), QIcon(":/images/camera.png")};
  BuildControls();
  FMain = this;
}

TFMain::~TFMain() {
  // Its calls hand their outcome to this form: none may be under way once it goes.
  FAppConfig->ApiQueue().Stop();
  camera_tests_.Stop();
  camera_store_.Stop();
  if (FMain == this) FMain = nullptr;
}

void TFMain::InitIdentity() {
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                          common::AppKind::Settings);
}

std::string TFMain::DefaultRestPassword() { return TCameraTabs::DefaultRestPassword(); }
std::string TFMain::DefaultFtpPassword() { return TCameraTabs::DefaultFtpPassword(); }

// --- What the page's parts are given ---
QWidget* TFMain::PageWindow() { return this; }
TBackgroundQueue& TFMain::CameraStore() { return camera_store_; }
TBackgroundQueue& TFMain::CameraTests() { return camera_tests_; }
int TFMain::PageGeneration() const { return page_->Generation(); }
void TFMain::ShowPageError(const std::string& text) { ShowError(this, text); }
void TFMain::ShowPageNote(const QString& text) { L_aplicacio_header->setText(text); }
TRegistryWrites& TFMain::PageRegistry() { return FAppConfig->RegistryWrites(); }
TBackgroundQueue& TFMain::BiostarCalls() { return FAppConfig->ApiQueue(); }
api_client::TDM_KivraAPI* TFMain::BiostarSession() { return FAppConfig->gAPI.get(); }
void TFMain::ShowApplicationPage() { TC->setCurrentWidget(TI_aplicacio); }
void TFMain::ShowConfigurationPage() { imgConfigClick(); }

QLabel* TFMain::ListNote(const QScrollArea* list) const { return page_->ListNote(list); }

bool TFMain::Busy() const {
  return !(FAppConfig->ApiQueue().Idle() && camera_store_.Idle() && camera_tests_.Idle() &&
           FAppConfig->RegistryWrites().Idle());
}

// --- The camera tabs ---
QAction* TFMain::CameraTabDeleteItem(int index) const {
  return cameras_->CameraTabDeleteItem(index);
}
QLabel* TFMain::CameraFieldNote(int id, const char* field) const {
  return cameras_->CameraFieldNote(id, field);
}

void TFMain::BuildControls() {
  resize(472, 696);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);

  TC = new QStackedWidget(this);
  TC->setObjectName("TC");
  root->addWidget(TC);

  TI_config = new QWidget(TC);
  TI_config->setObjectName("TI_config");
  auto* config_layout = new QVBoxLayout(TI_config);
  config_layout->setContentsMargins(0, 0, 0, 0);
  FAppConfig = new TFAppConfig(TI_config);
  FAppConfig->setObjectName("FAppConfig");
  config_layout->addWidget(FAppConfig);
  // In the gate view only the API panel shows; it stays at the top of the page.
  FAppConfig->layout()->setAlignment(FAppConfig->P_kivra_api, Qt::AlignTop);
  TC->addWidget(TI_config);
  connect(FAppConfig->Btn_AccesAplicacio, &QPushButton::clicked, this,
          [this] { FAppConfigBtn_AccesAplicacioClick(); });

  page_ = new TApplicationPage(*this, ImageList, TC);
  TI_aplicacio = page_;
  TC->addWidget(TI_aplicacio);
  R_aplicacio_header = page_->R_aplicacio_header;
  L_aplicacio_header = page_->L_aplicacio_header;
  imgConfig = page_->imgConfig;
  TC_Cameras = page_->TC_Cameras;
  TI_Camera_Add = page_->TI_Camera_Add;
  SB_ParamsConfigKivra = page_->SB_ParamsConfigKivra;
  l_IdHeaderConversion = page_->l_IdHeaderConversion;
  SB_IdHeaderConversion = page_->SB_IdHeaderConversion;
  Splitter2 = page_->Splitter2;
  l_WiegandFormats = page_->l_WiegandFormats;
  SB_WiegandFormats = page_->SB_WiegandFormats;
  Splitter1 = page_->Splitter1;
  l_EventTypes = page_->l_EventTypes;
  SB_EventTypes = page_->SB_EventTypes;
  WiegandGroup = page_->WiegandGroup;
  cameras_ = &page_->CameraTabs();
}

bool TFMain::FormCreate() {
  InitIdentity();
  L_aplicacio_header->clear();
  try {
    if (FAppConfig->Inicialitzar(this, true, 474, 614, {})) {
      FAppConfig->VisualitzarSettings(true, false);
    }
  } catch (const EMustRunAsAdministrator& e) {
    ShowError(this, e.what());
    return false;
  }
  TC->setCurrentWidget(TI_config);
  FAppConfig->FocusFirstField();
  FAppConfig->TimerPeriodically_Afegir("refresh-whitelist", "Refresh Camera's Whitelist", 0, 30);
  common::dmDDBB->connectar("./DDBB.db");
  TC_Cameras->setFixedHeight(369);
  try {
    // Within the splitter's minimum and a height no screen holds, whatever was stored.
    page_->SetWiegandHeight(std::clamp(
        common::TAPIRegistry::GetInteger(common::ConfigKeyName, "SB_WiegandFormats.Height"), 20,
        10000));
  } catch (const std::exception&) {
    // The design height stays.
  }
  return true;
}

void TFMain::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TFMain::FormClose() {
  if (closed_) return;
  closed_ = true;
  hide();
  // What the user typed is stored before the program ends; a camera test under
  // way ends within its time-outs.
  camera_tests_.Stop();
  cameras_->FlushFieldWrites();
  camera_store_.Stop(true);
  // A start or stop under way is seen to its end, so the service is never left
  // pending by a program that went; the manager ends a start past its own limit.
  FAppConfig->P_service->WaitForWorker(kServiceActionCloseLimitMs);
  Guard(this, [this] {
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "SB_WiegandFormats.Height",
                                     page_->WiegandHeight());
    FAppConfig->Tancar(this);
  });
}

void TFMain::FAppConfigBtn_AccesAplicacioClick() {
  Guard(this, [this] { page_->BuildApplicationPage(); });
}

void TFMain::imgConfigClick() {
  FAppConfig->VisualitzarSettings(true, false);
  TC->setCurrentWidget(TI_config);
  FAppConfig->FocusFirstField();
}
