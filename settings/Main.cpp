#include "settings/Main.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/DDBB.h"
#include "settings/AppConfig.h"
#include "settings/CameraTabs.h"
#include "settings/FormControls.h"
#include "settings/ServicePanel.h"

TFMain* FMain = nullptr;

using namespace settings;

namespace {

constexpr int kDesignListHeight = 84;
constexpr int kListMargin = 5;
constexpr int kLabelHeight = 17;
constexpr int kConversionPane = kLabelHeight + kListMargin + kDesignListHeight;
constexpr int kEventsPaneMinimum = kLabelHeight + kListMargin + kDesignListHeight;
// Two edits of 200 after margins of 10, and the add and delete buttons of 22.
constexpr int kConversionRowWidth = 10 + 200 + 10 + 200 + 22 + 22;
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
  InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                  AppKind::Settings);
}

std::string TFMain::DefaultRestPassword() { return TCameraTabs::DefaultRestPassword(); }
std::string TFMain::DefaultFtpPassword() { return TCameraTabs::DefaultFtpPassword(); }

// --- What the page's parts are given ---
QWidget* TFMain::PageWindow() { return this; }
TBackgroundQueue& TFMain::CameraStore() { return camera_store_; }
TBackgroundQueue& TFMain::CameraTests() { return camera_tests_; }
int TFMain::PageGeneration() const { return page_generation_; }
void TFMain::ShowPageError(const std::string& text) { ShowError(this, text); }
void TFMain::ShowPageNote(const QString& text) { L_aplicacio_header->setText(text); }

// --- The camera tabs, by the names the form's design gives them ---
void TFMain::AddCameraTab(QTabWidget* tabs, int id, const std::string& comm_ip,
                          const std::string& rest_port, const std::string& rest_username,
                          const std::string& rest_password, const std::string& ftp_port,
                          const std::string& ftp_username, const std::string& ftp_password,
                          const std::string& ftp_filename) {
  cameras_->AddCameraTab(tabs, id, comm_ip, rest_port, rest_username, rest_password, ftp_port,
                         ftp_username, ftp_password, ftp_filename);
}
QFrame* TFMain::AddCameraGroup(QWidget* tab, const std::string& caption, int height) {
  return cameras_->AddCameraGroup(tab, caption, height);
}
void TFMain::AddCameraField(QFrame* panel, const std::string& value, const std::string& field,
                            const std::string& prompt, const std::string& caption, bool password) {
  cameras_->AddCameraField(panel, value, field, prompt, caption, password);
}
void TFMain::TI_Camera_AddClick() { cameras_->TI_Camera_AddClick(); }
void TFMain::CameraFieldChange(QLineEdit* edit) { cameras_->CameraFieldChange(edit); }
void TFMain::CameraPasswordChange(QLineEdit* edit) { cameras_->CameraPasswordChange(edit); }
void TFMain::CameraPasswordShowClick(QAction* action) { cameras_->CameraPasswordShowClick(action); }
void TFMain::DeleteCameraClick(QAction* item) { cameras_->DeleteCameraClick(item); }
void TFMain::b_ftp_test_Click(QPushButton* button) { cameras_->b_ftp_test_Click(button); }
void TFMain::b_rest_test_Click(QPushButton* button) { cameras_->b_rest_test_Click(button); }
void TFMain::RESTRequestHTTPProtocolError(long status) {
  TCameraTabs::RESTRequestHTTPProtocolError(status);
}
QAction* TFMain::CameraTabDeleteItem(int index) const {
  return cameras_->CameraTabDeleteItem(index);
}
QLabel* TFMain::CameraFieldNote(int id, const char* field) const {
  return cameras_->CameraFieldNote(id, field);
}

QScrollArea* TFMain::ListBox(const char* name, QWidget* parent) {
  auto* box = new QScrollArea(parent);
  box->setObjectName(name);
  box->setWidgetResizable(true);
  box->setMinimumHeight(20);
  // Its rows take the focus, and the box scrolls to the one that has it.
  box->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(box);
  content->setObjectName(QString(name) + "_content");
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(5, 2, 5, 0);
  rows->setSpacing(2);
  rows->setAlignment(Qt::AlignTop);
  box->setWidget(content);
  return box;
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

  TI_aplicacio = new QWidget(TC);
  TI_aplicacio->setObjectName("TI_aplicacio");
  auto* page = new QVBoxLayout(TI_aplicacio);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  TC->addWidget(TI_aplicacio);

  R_aplicacio_header = new QFrame(TI_aplicacio);
  R_aplicacio_header->setObjectName("R_aplicacio_header");
  R_aplicacio_header->setFixedHeight(30);
  R_aplicacio_header->setFrameShape(QFrame::NoFrame);
  auto* band = new QHBoxLayout(R_aplicacio_header);
  band->setContentsMargins(0, 0, 0, 0);
  L_aplicacio_header = new QLabel("header", R_aplicacio_header);
  L_aplicacio_header->setObjectName("L_aplicacio_header");
  L_aplicacio_header->setFixedHeight(25);
  L_aplicacio_header->setAlignment(Qt::AlignCenter);
  SetTextColour(L_aplicacio_header, kRed);
  band->addWidget(L_aplicacio_header);
  auto* label_row = new QHBoxLayout(L_aplicacio_header);
  label_row->setContentsMargins(3, 3, 0, 3);
  label_row->addStretch();
  imgConfig = new QToolButton(L_aplicacio_header);
  imgConfig->setObjectName("imgConfig");
  imgConfig->setIcon(QIcon(":/images/config.png"));
  imgConfig->setIconSize(QSize(19, 19));
  imgConfig->setAutoRaise(true);
  imgConfig->setToolTip("Back to the configuration (Alt+C)");
  imgConfig->setAccessibleName("Back to the configuration");
  imgConfig->setShortcut(QKeySequence("Alt+C"));
  imgConfig->setFocusPolicy(Qt::StrongFocus);
  label_row->addWidget(imgConfig);
  connect(imgConfig, &QToolButton::clicked, this, [this] { imgConfigClick(); });
  page->addWidget(R_aplicacio_header);

  TC_Cameras = new QTabWidget(TI_aplicacio);
  TC_Cameras->setObjectName("TC_Cameras");
  TC_Cameras->setFixedHeight(300);
  TC_Cameras->setIconSize(QSize(24, 24));
  TI_Camera_Add = new QWidget(this);
  TI_Camera_Add->setObjectName("TI_Camera_Add");
  TC_Cameras->addTab(TI_Camera_Add, ImageList[0], QString());
  TC_Cameras->setTabToolTip(0, "Add a camera (Return or Space on this tab)");
  TC_Cameras->tabBar()->setAccessibleTabName(0, "Add a camera");
  TC_Cameras->tabBar()->setAccessibleName("Cameras");
  TC_Cameras->tabBar()->installEventFilter(this);
  // The press selects the tab itself; the new camera's tab is selected after it.
  connect(TC_Cameras->tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
    if (TC_Cameras->widget(index) == TI_Camera_Add) {
      QTimer::singleShot(0, this, [this] { TI_Camera_AddClick(); });
    }
  });
  cameras_ = new TCameraTabs(*this, TC_Cameras, TI_Camera_Add, ImageList);
  TC_Cameras->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(TC_Cameras->tabBar(), &QTabBar::customContextMenuRequested, this,
          [this](const QPoint& pos) { cameras_->TabBarContextMenu(pos); });
  page->addWidget(TC_Cameras);

  SB_ParamsConfigKivra = new QScrollArea(TI_aplicacio);
  SB_ParamsConfigKivra->setObjectName("SB_ParamsConfigKivra");
  SB_ParamsConfigKivra->setWidgetResizable(true);
  SB_ParamsConfigKivra->setFrameShape(QFrame::NoFrame);
  SB_ParamsConfigKivra->setFocusPolicy(Qt::NoFocus);
  page->addWidget(SB_ParamsConfigKivra, 1);

  // Splitter2 sizes the conversion list, Splitter1 the Wiegand list; the event
  // types take what is left.
  Splitter2 = new QSplitter(Qt::Vertical);
  Splitter2->setObjectName("Splitter2");
  Splitter2->setHandleWidth(10);
  Splitter2->setChildrenCollapsible(false);
  SB_ParamsConfigKivra->setWidget(Splitter2);

  // A list's caption, and beside it the note of what the list cannot store.
  auto section = [](QWidget* parent, QLabel*& label, const char* label_name, const char* text,
                    const char* list_name) {
    auto* pane = new QWidget(parent);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* caption_row = new QHBoxLayout;
    caption_row->setContentsMargins(0, 0, 0, 0);
    label = new QLabel(text, pane);
    label->setObjectName(label_name);
    label->setMinimumHeight(kLabelHeight);
    label->setContentsMargins(5, 0, 0, 0);
    caption_row->addWidget(label);
    auto* note = new QLabel(pane);
    note->setObjectName(QString(list_name) + "_note");
    note->setWordWrap(true);
    SetTextColour(note, kRed);
    note->hide();
    caption_row->addWidget(note, 1);
    layout->addLayout(caption_row);
    return pane;
  };
  auto framed = [](QWidget* inner, QVBoxLayout* into) {
    auto* holder = new QHBoxLayout;
    holder->setContentsMargins(kListMargin, kListMargin, kListMargin, 0);
    holder->addWidget(inner);
    into->addLayout(holder, 1);
  };

  QWidget* conversion = section(Splitter2, l_IdHeaderConversion, "l_IdHeaderConversion",
                                "\"&Id. Header\" conversion", "SB_IdHeaderConversion");
  SB_IdHeaderConversion = ListBox("SB_IdHeaderConversion", conversion);
  // A conversion row whole, its delete button included, never under a scroll bar.
  const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  SB_IdHeaderConversion->setMinimumWidth(kConversionRowWidth + 5 + 5 +
                                         2 * SB_IdHeaderConversion->frameWidth() + scroll_bar);
  framed(SB_IdHeaderConversion, static_cast<QVBoxLayout*>(conversion->layout()));
  Splitter2->addWidget(conversion);

  QWidget* lists = section(Splitter2, l_WiegandFormats, "l_WiegandFormats", "&Wiegand Format",
                           "SB_WiegandFormats");
  Splitter1 = new QSplitter(Qt::Vertical, lists);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(10);
  Splitter1->setChildrenCollapsible(false);
  lists->layout()->addWidget(Splitter1);
  Splitter2->addWidget(lists);

  auto* wiegand_pane = new QWidget(Splitter1);
  auto* wiegand_layout = new QVBoxLayout(wiegand_pane);
  wiegand_layout->setContentsMargins(0, 0, 0, 0);
  SB_WiegandFormats = ListBox("SB_WiegandFormats", wiegand_pane);
  framed(SB_WiegandFormats, wiegand_layout);
  SB_WiegandFormats->installEventFilter(this);
  Splitter1->addWidget(wiegand_pane);
  WiegandGroup = new QButtonGroup(this);
  WiegandGroup->setObjectName("WiegandGroup");
  WiegandGroup->setExclusive(true);

  QWidget* events =
      section(Splitter1, l_EventTypes, "l_EventTypes", "&Event Types", "SB_EventTypes");
  SB_EventTypes = ListBox("SB_EventTypes", events);
  framed(SB_EventTypes, static_cast<QVBoxLayout*>(events->layout()));
  Splitter1->addWidget(events);

  // Only the last pane of each splitter stretches, so a list keeps the height
  // it was given when the window changes size.
  Splitter2->setStretchFactor(0, 0);
  Splitter2->setStretchFactor(1, 1);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  ApplyListHeights();
  // The page scrolls down, never sideways: the window is as wide as the lists need.
  SB_ParamsConfigKivra->setMinimumWidth(Splitter2->minimumSizeHint().width() + scroll_bar);
}

// The stored height is the list's inside: the design's 84 holds four formats
// whole, the frame around them comes on top.
int TFMain::WiegandBoxHeight() const {
  return wiegand_height_ + 2 * SB_WiegandFormats->frameWidth();
}

void TFMain::ApplyListHeights() {
  Splitter2->setSizes({kConversionPane, 400});
  Splitter1->setSizes({kListMargin + WiegandBoxHeight(), 200});
  FitListsContent();
}

// The page scrolls rather than squeeze the lists: the content is never lower
// than the lists at their heights plus room for a few event types.
void TFMain::FitListsContent() {
  const int handles = Splitter1->handleWidth() + Splitter2->handleWidth();
  Splitter2->setMinimumHeight(kConversionPane + kLabelHeight + kListMargin + WiegandBoxHeight() +
                              kEventsPaneMinimum + handles);
}

bool TFMain::eventFilter(QObject* watched, QEvent* event) {
  // By keyboard the plus tab adds a camera as a click on it does.
  if (watched == TC_Cameras->tabBar() && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        TC_Cameras->currentWidget() == TI_Camera_Add) {
      TI_Camera_AddClick();
      return true;
    }
  }
  // The list's height is what the user last saw, written back on close.
  if (watched == SB_WiegandFormats && event->type() == QEvent::Resize &&
      SB_WiegandFormats->isVisible()) {
    wiegand_height_ =
        static_cast<QResizeEvent*>(event)->size().height() - 2 * SB_WiegandFormats->frameWidth();
    FitListsContent();
  }
  return QWidget::eventFilter(watched, event);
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
  dmDDBB->connectar("./DDBB.db");
  TC_Cameras->setFixedHeight(369);
  try {
    // Within the splitter's minimum and a height no screen holds, whatever was stored.
    wiegand_height_ =
        std::clamp(TAPIRegistry::GetInteger(ConfigKeyName, "SB_WiegandFormats.Height"), 20, 10000);
    ApplyListHeights();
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
    TAPIRegistry::SetInteger(ConfigKeyName, "SB_WiegandFormats.Height", wiegand_height_);
    FAppConfig->Tancar(this);
  });
}

void TFMain::FAppConfigBtn_AccesAplicacioClick() {
  Guard(this, [this] { BuildApplicationPage(); });
}

void TFMain::imgConfigClick() {
  FAppConfig->VisualitzarSettings(true, false);
  TC->setCurrentWidget(TI_config);
  FAppConfig->FocusFirstField();
}
