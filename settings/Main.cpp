#include "settings/Main.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api_client/Convert.h"
#include "api_client/Json.h"
#include "api_client/Kivra_API.h"
#include "camera_client/CameraHttp.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Comuns.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "platform/host_address.h"
#include "settings/AppConfig.h"
#include "settings/Messages.h"

#ifndef KIVRA_CAMERA_DEFAULT_REST_PASSWORD
#error "KIVRA_CAMERA_DEFAULT_REST_PASSWORD must come from the build configuration"
#endif
#ifndef KIVRA_CAMERA_DEFAULT_FTP_PASSWORD
#error "KIVRA_CAMERA_DEFAULT_FTP_PASSWORD must come from the build configuration"
#endif

TFMain* FMain = nullptr;

namespace {

constexpr int kDesignListHeight = 84;
constexpr int kListMargin = 5;
constexpr int kLabelHeight = 17;
constexpr int kConversionPane = kLabelHeight + kListMargin + kDesignListHeight;
constexpr int kEventsPaneMinimum = kLabelHeight + kListMargin + kDesignListHeight;
const QColor kRed(0xFF, 0x00, 0x00);
const QColor kGreen(0x00, 0x80, 0x00);

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

void ShowError(QWidget* parent, const std::string& text) {
  settings::ShowMessage(parent, settings::MessageKind::Error, Q(text));
}

// A handler must not let an exception into Qt's event loop; what no handler of
// the form catches is reported in a message box, as the program's default.
void Guard(QWidget* parent, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    ShowError(parent, e.what());
  }
}

void SetTextColour(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::ButtonText, colour);
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  w->setPalette(p);
}

void SetBold(QWidget* w) {
  QFont f = w->font();
  f.setBold(true);
  w->setFont(f);
}

// An eye: the look of the show/hide button inside a password edit.
QIcon PasswordEyeIcon() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 2.5));
  QPainterPath lid;
  lid.moveTo(3, 16);
  lid.quadTo(16, 3, 29, 16);
  lid.quadTo(16, 29, 3, 16);
  p.drawPath(lid);
  p.setBrush(QColor(0x40, 0x40, 0x40));
  p.drawEllipse(QPointF(16, 16), 4.5, 4.5);
  return QIcon(pm);
}

// Rows are removed from their form at once, so lookups by name no longer find
// them, and deleted once Qt is done with the event that removed them.
void Discard(QWidget* w) {
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

int IntProperty(const QObject* o, const char* name) { return o->property(name).toInt(); }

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

TFMain::TFMain(QWidget* parent) : QWidget(parent) {
  setObjectName("FMain");
  ImageList = {QIcon(":/images/add.svg"), QIcon(":/images/camera.svg")};
  BuildControls();
  FMain = this;
}

TFMain::~TFMain() {
  if (FMain == this) FMain = nullptr;
}

std::string TFMain::DefaultRestPassword() { return KIVRA_CAMERA_DEFAULT_REST_PASSWORD; }
std::string TFMain::DefaultFtpPassword() { return KIVRA_CAMERA_DEFAULT_FTP_PASSWORD; }

QScrollArea* TFMain::ListBox(const char* name, QWidget* parent) {
  auto* box = new QScrollArea(parent);
  box->setObjectName(name);
  box->setWidgetResizable(true);
  box->setMinimumHeight(20);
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
  imgConfig->setIcon(QIcon(":/images/config.svg"));
  imgConfig->setIconSize(QSize(19, 19));
  imgConfig->setAutoRaise(true);
  imgConfig->setToolTip("Configuration");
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
  // The press selects the tab itself; the new camera's tab is selected after it.
  connect(TC_Cameras->tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
    if (TC_Cameras->widget(index) == TI_Camera_Add) {
      QTimer::singleShot(0, this, [this] { TI_Camera_AddClick(); });
    }
  });
  TC_Cameras->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(TC_Cameras->tabBar(), &QTabBar::customContextMenuRequested, this,
          [this](const QPoint& pos) { TabBarContextMenu(pos); });
  page->addWidget(TC_Cameras);

  SB_ParamsConfigKivra = new QScrollArea(TI_aplicacio);
  SB_ParamsConfigKivra->setObjectName("SB_ParamsConfigKivra");
  SB_ParamsConfigKivra->setWidgetResizable(true);
  SB_ParamsConfigKivra->setFrameShape(QFrame::NoFrame);
  page->addWidget(SB_ParamsConfigKivra, 1);

  // Splitter2 sizes the conversion list, Splitter1 the Wiegand list; the event
  // types take what is left.
  Splitter2 = new QSplitter(Qt::Vertical);
  Splitter2->setObjectName("Splitter2");
  Splitter2->setHandleWidth(10);
  Splitter2->setChildrenCollapsible(false);
  SB_ParamsConfigKivra->setWidget(Splitter2);

  auto section = [](QWidget* parent, QLabel*& label, const char* label_name, const char* text) {
    auto* pane = new QWidget(parent);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    label = new QLabel(text, pane);
    label->setObjectName(label_name);
    label->setFixedHeight(kLabelHeight);
    label->setContentsMargins(5, 0, 0, 0);
    layout->addWidget(label);
    return pane;
  };
  auto framed = [](QWidget* inner, QVBoxLayout* into) {
    auto* holder = new QHBoxLayout;
    holder->setContentsMargins(kListMargin, kListMargin, kListMargin, 0);
    holder->addWidget(inner);
    into->addLayout(holder, 1);
  };

  QWidget* conversion =
      section(Splitter2, l_IdHeaderConversion, "l_IdHeaderConversion", "\"Id. Header\" conversion");
  SB_IdHeaderConversion = ListBox("SB_IdHeaderConversion", conversion);
  framed(SB_IdHeaderConversion, static_cast<QVBoxLayout*>(conversion->layout()));
  Splitter2->addWidget(conversion);

  QWidget* lists = section(Splitter2, l_WiegandFormats, "l_WiegandFormats", "Wiegand Format");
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

  QWidget* events = section(Splitter1, l_EventTypes, "l_EventTypes", "Event Types");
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
}

void TFMain::ApplyListHeights() {
  Splitter2->setSizes({kConversionPane, 400});
  Splitter1->setSizes({kListMargin + wiegand_height_, 200});
  FitListsContent();
}

// The page scrolls rather than squeeze the lists: the content is never lower
// than the lists at their heights plus room for a few event types.
void TFMain::FitListsContent() {
  const int handles = Splitter1->handleWidth() + Splitter2->handleWidth();
  Splitter2->setMinimumHeight(kConversionPane + kLabelHeight + kListMargin + wiegand_height_ +
                              kEventsPaneMinimum + handles);
}

bool TFMain::eventFilter(QObject* watched, QEvent* event) {
  // The list's height is what the user last saw, written back on close.
  if (watched == SB_WiegandFormats && event->type() == QEvent::Resize &&
      SB_WiegandFormats->isVisible()) {
    wiegand_height_ = static_cast<QResizeEvent*>(event)->size().height();
    FitListsContent();
  }
  return QWidget::eventFilter(watched, event);
}

bool TFMain::FormCreate() {
  InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", ">> Orvane Service >>",
                  AppKind::Settings);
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
}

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

QFrame* TFMain::AddIdHeaderRow(QScrollArea* owner, int n, const std::string& header, int number,
                               int height) {
  const QString suffix = QString::number(n);
  auto* row = new QFrame(owner->widget());
  row->setObjectName("IdHeaderRow_" + suffix);
  row->setProperty("Tag", n);
  row->setFixedHeight(height);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto edit = [&](const QString& name, const QString& text) {
    auto* e = new QLineEdit(text, row);
    e->setObjectName(name);
    e->setFixedWidth(200);
    layout->addSpacing(10);
    layout->addWidget(e);
    return e;
  };
  QLineEdit* header_edit = edit("IdHeader_" + suffix, Q(header));
  QLineEdit* number_edit = edit("IdConversionNum_" + suffix, QString::number(number));
  number_edit->setMaxLength(2);
  number_edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9]*"), number_edit));

  auto button = [&](const QString& name, const QString& text, const QString& tip) {
    auto* b = new QToolButton(row);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setFixedWidth(22);
    SetBold(b);
    layout->addWidget(b);
    return b;
  };
  QToolButton* add = button("IdAddButton_" + suffix, "+", "Add a rule");
  QToolButton* del =
      button("IdDeleteButton_" + suffix, QString::fromUtf8("\u2212"), "Delete the rule");
  layout->addStretch();

  // Bound after the texts are set, so building a row writes nothing; a change
  // counts once the user leaves or confirms the edit.
  for (QLineEdit* e : {header_edit, number_edit}) {
    connect(e, &QLineEdit::editingFinished, this, [this, e] {
      if (!e->isModified()) return;
      e->setModified(false);
      IdHeaderEditChange(e);
    });
  }
  connect(add, &QToolButton::clicked, this, [this, add] { IdHeaderAddClick(add); });
  connect(del, &QToolButton::clicked, this, [this, del] { IdHeaderDeleteClick(del); });

  AppendRow(owner, row);
  if (n > 1) SetIdHeaderButtonsEnabled(n - 1, false);
  return row;
}

void TFMain::SetIdHeaderButtonsEnabled(int n, bool enabled) {
  const QString suffix = QString::number(n);
  for (const QString& name : {"IdAddButton_" + suffix, "IdDeleteButton_" + suffix}) {
    if (auto* b = findChild<QWidget*>(name)) b->setEnabled(enabled);
  }
}

void TFMain::IdHeaderEditChange(QLineEdit* edit) {
  Guard(this,
        [edit] { TAPIRegistry::SetString(ConfigKeyName, S(edit->objectName()), S(edit->text())); });
}

void TFMain::IdHeaderAddClick(QAbstractButton* button) {
  const int a = IntProperty(button->parentWidget(), "Tag");
  SetIdHeaderButtonsEnabled(a, false);
  AddIdHeaderRow(SB_IdHeaderConversion, a + 1, "", 0, 25);
}

void TFMain::IdHeaderDeleteClick(QAbstractButton* button) {
  QWidget* row = button->parentWidget();
  const int a = IntProperty(row, "Tag");
  const QString suffix = QString::number(a);
  if (a == 1) {
    auto* header = findChild<QLineEdit*>("IdHeader_" + suffix);
    auto* number = findChild<QLineEdit*>("IdConversionNum_" + suffix);
    header->setText("");
    number->setText("0");
    IdHeaderEditChange(header);
    IdHeaderEditChange(number);
    return;
  }
  // An edit of the row may still hold the focus: losing it must not write the rule back.
  for (QLineEdit* edit : row->findChildren<QLineEdit*>()) edit->blockSignals(true);
  SetIdHeaderButtonsEnabled(a - 1, true);
  Guard(this, [&suffix] {
    TAPIRegistry::DelValue(ConfigKeyName, S("IdHeader_" + suffix));
    TAPIRegistry::DelValue(ConfigKeyName, S("IdConversionNum_" + suffix));
  });
  Discard(row);
}

QFrame* TFMain::AddEventTypeRow(QScrollArea* owner, const std::string& code,
                                const std::string& name, bool checked, int height) {
  auto* row = new QFrame(owner->widget());
  row->setObjectName(Q("event_type_" + code));
  row->setFixedHeight(height);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(10, 2, 0, 2);
  layout->setSpacing(10);
  auto* label = new QLabel(Q(name), row);
  auto* code_edit = new QLineEdit(Q(code), row);
  code_edit->setReadOnly(true);
  code_edit->setFixedWidth(100);
  auto* check = new QCheckBox(row);
  check->setFixedWidth(20);
  check->setChecked(checked);
  layout->addWidget(check);
  layout->addWidget(code_edit);
  layout->addWidget(label, 1);
  connect(check, &QCheckBox::toggled, this, [this, check] { EventTypeCheckChange(check); });
  AppendRow(owner, row);
  return row;
}

void TFMain::EventTypeCheckChange(QCheckBox* check) {
  Guard(this, [check] {
    TAPIRegistry::SetBool(ConfigKeyName, S(check->parentWidget()->objectName()),
                          check->isChecked());
  });
}

QRadioButton* TFMain::AddWiegandFormatRadio(QScrollArea* owner, const std::string& name, int id,
                                            int selected, int height) {
  auto* radio = new QRadioButton(Q(name), owner->widget());
  radio->setObjectName("wiegand_format_" + QString::number(id));
  radio->setProperty("Tag", id);
  radio->setFixedHeight(height);
  WiegandGroup->addButton(radio);
  radio->setChecked(id == selected);
  // Only the button that becomes checked writes: the value is always the choice shown.
  connect(radio, &QRadioButton::toggled, this, [this, radio](bool on) {
    if (on) WiegandFormatChange(radio);
  });
  AppendRow(owner, radio);
  return radio;
}

void TFMain::WiegandFormatChange(QRadioButton* radio) {
  Guard(this, [radio] {
    TAPIRegistry::SetInteger(ConfigKeyName, "wiegand_format", IntProperty(radio, "Tag"));
  });
}

// --- Camera tabs ---

void TFMain::AddCameraTab(QTabWidget* tabs, int id, const std::string& comm_ip,
                          const std::string& rest_port, const std::string& rest_username,
                          const std::string& rest_password, const std::string& ftp_port,
                          const std::string& ftp_username, const std::string& ftp_password,
                          const std::string& ftp_filename) {
  building_camera_ = id;
  const QString ids = QString::number(id);
  auto* tab = new QWidget;
  tab->setObjectName("camera_" + ids);
  tab->setProperty("Tag", id);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  QFrame* comm = AddCameraGroup(tab, "COMM.:", 40);
  QFrame* rest = AddCameraGroup(tab, "REST:", 128);
  QFrame* ftp = AddCameraGroup(tab, "FTP:", 156);
  layout->addStretch();

  AddCameraField(comm, comm_ip, "comm_ip", "ip", "IP:", false);
  AddCameraField(rest, rest_port, "rest_port", "port", "Port:", false);
  AddCameraField(rest, rest_username, "rest_username", "username", "Username:", false);
  AddCameraField(rest, rest_password, "rest_password", "password", "Password:", true);
  AddCameraTestRow(rest, id, true);
  AddCameraField(ftp, ftp_port, "ftp_port", "port", "Port:", false);
  AddCameraField(ftp, ftp_username, "ftp_username", "username", "Username:", false);
  AddCameraField(ftp, ftp_password, "ftp_password", "password", "Password:", true);
  AddCameraField(ftp, ftp_filename, "ftp_filename", "WhiteList.txt", "Filename:", false);
  AddCameraTestRow(ftp, id, false);

  auto* menu = new QMenu(tab);
  menu->setObjectName("PopupMenu_camera_" + ids);
  menu->setStyleSheet("QMenu::item { color: #FF0000; }");
  QAction* item = menu->addAction("Delete \"Camera " + ids + "\"");
  item->setObjectName("DeleteCamera_" + ids);
  item->setProperty("Tag", id);
  item->setProperty("TagString", tab->objectName());
  connect(item, &QAction::triggered, this, [this, item] { DeleteCameraClick(item); });

  tabs->insertTab(tabs->count() - 1, tab, ImageList[1], " " + ids);
  building_camera_ = 0;
}

QFrame* TFMain::AddCameraGroup(QWidget* tab, const std::string& caption, int height) {
  auto* group = new QFrame(tab);
  group->setFixedHeight(height);
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(5, 5, 5, 0);
  layout->setSpacing(0);
  auto* label = new QLabel(Q(caption), group);
  label->setFixedWidth(10 + 50);  // the margin lies outside the caption's 50
  label->setContentsMargins(10, 10, 0, 5);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SetBold(label);
  SetTextColour(label, kGreen);
  layout->addWidget(label);
  auto* panel = new QFrame(group);
  auto* rows = new QVBoxLayout(panel);
  rows->setContentsMargins(0, 5, 5, 5);
  rows->setSpacing(4);
  rows->setAlignment(Qt::AlignTop);
  layout->addWidget(panel, 1);
  static_cast<QVBoxLayout*>(tab->layout())->addWidget(group);
  return panel;
}

namespace {

QFrame* CameraRow(QFrame* panel, QLabel*& caption, const QString& text) {
  auto* row = new QFrame(panel);
  row->setFixedHeight(25);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  caption = new QLabel(text, row);
  caption->setFixedWidth(65 + 5);
  caption->setContentsMargins(5, 0, 0, 0);
  layout->addWidget(caption);
  panel->layout()->addWidget(row);
  return row;
}

}  // namespace

void TFMain::AddCameraField(QFrame* panel, const std::string& value, const std::string& field,
                            const std::string& prompt, const std::string& caption, bool password) {
  const int id = building_camera_;
  QLabel* label = nullptr;
  QFrame* row = CameraRow(panel, label, Q(caption));
  auto* edit = new QLineEdit(row);
  edit->setObjectName(Q(field) + QString::number(id));
  edit->setProperty("Tag", id);
  edit->setProperty("TagString", Q(field));
  edit->setFixedWidth(198);
  edit->setPlaceholderText(Q(prompt));
  edit->setText(Q(value));
  row->layout()->addWidget(edit);
  static_cast<QHBoxLayout*>(row->layout())->addStretch();
  if (password) {
    edit->setEchoMode(QLineEdit::Password);
    QAction* show = edit->addAction(PasswordEyeIcon(), QLineEdit::TrailingPosition);
    show->setObjectName(edit->objectName() + "_show");
    show->setToolTip("Show or hide the password");
    connect(show, &QAction::triggered, this, [this, show] { CameraPasswordShowClick(show); });
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { CameraPasswordChange(edit); });
  } else {
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { CameraFieldChange(edit); });
  }
}

void TFMain::AddCameraTestRow(QFrame* panel, int id, bool rest) {
  const QString ids = QString::number(id);
  QLabel* spacer = nullptr;
  QFrame* row = CameraRow(panel, spacer, QString());
  auto* button = new QPushButton("TEST", row);
  button->setObjectName((rest ? "b_rest_test_" : "b_ftp_test_") + ids);
  button->setProperty("Tag", id);
  button->setFixedWidth(80);
  SetBold(button);
  row->layout()->addWidget(button);
  if (rest) {
    auto* version = new QLabel("(REST Version)", row);
    version->setObjectName("l_rest_version_" + ids);
    row->layout()->addWidget(version);
    static_cast<QHBoxLayout*>(row->layout())->setStretchFactor(version, 1);
    connect(button, &QPushButton::clicked, this, [this, button] { b_rest_test_Click(button); });
  } else {
    static_cast<QHBoxLayout*>(row->layout())->addStretch();
    connect(button, &QPushButton::clicked, this, [this, button] { b_ftp_test_Click(button); });
  }
}

void TFMain::TI_Camera_AddClick() {
  int id = 0;
  if (dmDDBB->AddCamera(id, "", "8808", "admin", DefaultRestPassword(), "21", "admin",
                        DefaultFtpPassword(), "WhiteList.txt")) {
    AddCameraTab(TC_Cameras, id, "", "8808", "admin", DefaultRestPassword(), "21", "admin",
                 DefaultFtpPassword(), "WhiteList.txt");
  }
  SelectTabBeforeAdd();
}

void TFMain::SelectTabBeforeAdd() {
  const int index = TC_Cameras->count() - 2;
  if (index >= 0) TC_Cameras->setCurrentIndex(index);
}

void TFMain::CameraFieldChange(QLineEdit* edit) {
  const int id = IntProperty(edit, "Tag");
  const std::string field = S(edit->property("TagString").toString());
  // "[::1]" and "::1" are one camera: the table holds the address one way.
  const std::string value =
      field == "comm_ip" ? platform::CanonicalHost(S(edit->text())) : S(edit->text());
  if (!dmDDBB->UpgradeCameraField(id, field, value)) {
    ShowError(this, std::to_string(id) + " / " + field + " / " + S(edit->text()));
  }
}

void TFMain::CameraPasswordChange(QLineEdit* edit) {
  const int id = IntProperty(edit, "Tag");
  const std::string field = S(edit->property("TagString").toString());
  bool stored = false;
  try {
    const std::string encoded = TCrypt::EncodePWDEx(S(edit->text()), TCrypt::SecurityKey(), 0, 5);
    stored = dmDDBB->UpgradeCameraField(id, field, encoded);
  } catch (const std::exception&) {
    // A password that cannot be encoded is not stored: reported like a failed store.
  }
  if (!stored) ShowError(this, std::to_string(id) + " / " + field);
}

void TFMain::CameraPasswordShowClick(QAction* action) {
  auto* edit = qobject_cast<QLineEdit*>(action->parent());
  if (edit == nullptr) return;
  edit->setEchoMode(edit->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                            : QLineEdit::Password);
}

QAction* TFMain::CameraTabDeleteItem(int index) const {
  QWidget* tab = TC_Cameras->widget(index);
  if (tab == nullptr || tab == TI_Camera_Add) return nullptr;
  auto* menu = tab->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
  return (menu != nullptr && !menu->actions().isEmpty()) ? menu->actions().first() : nullptr;
}

void TFMain::TabBarContextMenu(const QPoint& pos) {
  const int index = TC_Cameras->tabBar()->tabAt(pos);
  QAction* item = CameraTabDeleteItem(index);
  if (item == nullptr) return;
  auto* menu = static_cast<QMenu*>(item->parent());
  menu->popup(TC_Cameras->tabBar()->mapToGlobal(pos));
}

void TFMain::DeleteCameraClick(QAction* item) {
  const int id = IntProperty(item, "Tag");
  if (!dmDDBB->DeleteCamera(id)) {
    ShowError(this, "Unknown ERROR on \"Delete\" Camera " + std::to_string(id));
    return;
  }
  const QString name = item->property("TagString").toString();
  for (int i = 0; i < TC_Cameras->count(); ++i) {
    QWidget* tab = TC_Cameras->widget(i);
    if (tab->objectName() != name) continue;
    TC_Cameras->removeTab(i);
    // The item that runs this belongs to the tab: the tab goes once the menu is done.
    Discard(tab);
    break;
  }
  TC_Cameras->setCurrentIndex(0);
}

QLineEdit* TFMain::CameraEdit(int id, const char* field) const {
  auto* edit = findChild<QLineEdit*>(QString(field) + QString::number(id));
  if (edit == nullptr) {
    throw std::runtime_error(std::string("No field ") + field + std::to_string(id));
  }
  return edit;
}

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
