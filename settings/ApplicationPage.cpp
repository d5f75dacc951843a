// The application page: what a click on the application button builds, from
// the camera table, the configuration key and Biostar2.

#include "settings/ApplicationPage.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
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
#include "settings/BackgroundQueue.h"
#include "settings/CameraTabs.h"
#include "settings/EventTypeRows.h"
#include "settings/FormControls.h"
#include "settings/IdHeaderConversionRows.h"
#include "settings/PageLists.h"
#include "settings/RegistryWrites.h"
#include "settings/WiegandFormatList.h"

using namespace settings;

namespace {

constexpr int kDesignListHeight = 84;
constexpr int kListMargin = 5;
constexpr int kLabelHeight = 17;
constexpr int kConversionPane = kLabelHeight + kListMargin + kDesignListHeight;
constexpr int kEventsPaneMinimum = kLabelHeight + kListMargin + kDesignListHeight;
// Two edits of 200 after margins of 10, and the add and delete buttons of 22.
constexpr int kConversionRowWidth = 10 + 200 + 10 + 200 + 22 + 22;

}  // namespace

TApplicationPage::TApplicationPage(TApplicationPageHost& host, const QList<QIcon>& images,
                                   QWidget* parent)
    : QWidget(parent), host_(host) {
  setObjectName("TI_aplicacio");
  BuildControls(images);
}

QScrollArea* TApplicationPage::ListBox(const char* name, QWidget* parent) {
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

void TApplicationPage::BuildControls(const QList<QIcon>& images) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  R_aplicacio_header = new QFrame(this);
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
  connect(imgConfig, &QToolButton::clicked, this, [this] { host_.ShowConfigurationPage(); });
  page->addWidget(R_aplicacio_header);

  TC_Cameras = new QTabWidget(this);
  TC_Cameras->setObjectName("TC_Cameras");
  TC_Cameras->setFixedHeight(300);
  TC_Cameras->setIconSize(QSize(24, 24));
  TI_Camera_Add = new QWidget(this);
  TI_Camera_Add->setObjectName("TI_Camera_Add");
  TC_Cameras->addTab(TI_Camera_Add, images[0], QString());
  TC_Cameras->setTabToolTip(0, "Add a camera (Return or Space on this tab)");
  TC_Cameras->tabBar()->setAccessibleTabName(0, "Add a camera");
  TC_Cameras->tabBar()->setAccessibleName("Cameras");
  TC_Cameras->tabBar()->installEventFilter(this);
  // The press selects the tab itself; the new camera's tab is selected after it.
  connect(TC_Cameras->tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
    if (TC_Cameras->widget(index) == TI_Camera_Add) {
      QTimer::singleShot(0, this, [this] { cameras_->TI_Camera_AddClick(); });
    }
  });
  cameras_ = new TCameraTabs(host_, TC_Cameras, TI_Camera_Add, images);
  TC_Cameras->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(TC_Cameras->tabBar(), &QTabBar::customContextMenuRequested, this,
          [this](const QPoint& pos) { cameras_->TabBarContextMenu(pos); });
  page->addWidget(TC_Cameras);

  SB_ParamsConfigKivra = new QScrollArea(this);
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

  id_rules_ = new TIdHeaderConversionRows(host_, SB_IdHeaderConversion, l_IdHeaderConversion,
                                          ListNote(SB_IdHeaderConversion), this);
  wiegand_formats_ = new TWiegandFormatList(host_, SB_WiegandFormats, l_WiegandFormats,
                                            ListNote(SB_WiegandFormats), WiegandGroup, this);
  event_types_ =
      new TEventTypeRows(host_, SB_EventTypes, l_EventTypes, ListNote(SB_EventTypes), this);
}

// The stored height is the list's inside: the design's 84 holds four formats
// whole, the frame around them comes on top.
int TApplicationPage::WiegandBoxHeight() const {
  return wiegand_height_ + 2 * SB_WiegandFormats->frameWidth();
}

void TApplicationPage::ApplyListHeights() {
  Splitter2->setSizes({kConversionPane, 400});
  Splitter1->setSizes({kListMargin + WiegandBoxHeight(), 200});
  FitListsContent();
}

// The page scrolls rather than squeeze the lists: the content is never lower
// than the lists at their heights plus room for a few event types.
void TApplicationPage::FitListsContent() {
  const int handles = Splitter1->handleWidth() + Splitter2->handleWidth();
  Splitter2->setMinimumHeight(kConversionPane + kLabelHeight + kListMargin + WiegandBoxHeight() +
                              kEventsPaneMinimum + handles);
}

bool TApplicationPage::eventFilter(QObject* watched, QEvent* event) {
  // By keyboard the plus tab adds a camera as a click on it does.
  if (watched == TC_Cameras->tabBar() && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        TC_Cameras->currentWidget() == TI_Camera_Add) {
      cameras_->TI_Camera_AddClick();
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

void TApplicationPage::SetWiegandHeight(int height) {
  wiegand_height_ = height;
  ApplyListHeights();
}

void TApplicationPage::ClearRows(QScrollArea* owner) {
  const auto rows = owner->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* row : rows) {
    if (auto* radio = qobject_cast<QRadioButton*>(row)) WiegandGroup->removeButton(radio);
    delete row;
  }
}

void TApplicationPage::ClearCameraTabs() {
  for (int i = TC_Cameras->count() - 1; i >= 0; --i) {
    QWidget* tab = TC_Cameras->widget(i);
    if (tab == TI_Camera_Add) continue;
    TC_Cameras->removeTab(i);
    delete tab;
  }
}

void TApplicationPage::BuildApplicationPage() {
  const int generation = ++generation_;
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
  host_.CameraStore().Post(
      this,
      [] {
        CameraList list;
        try {
          for (auto c = common::dmDDBB->GetCamera(1); c; c = common::dmDDBB->GetCamera(c->id + 1)) {
            list.cameras.push_back(*c);
          }
        } catch (const std::exception& e) {
          list.error = e.what();
        }
        return list;
      },
      [this, generation](const CameraList& list) {
        if (generation == generation_) ShowCameras(list);
      });

  // The rules from the registry's thread, after the writes under way: a store
  // held by another program delays them, never the window.
  host_.PageRegistry().Read(this, &TApplicationPage::ReadRules,
                            [this, generation](const StoredRules& stored) {
                              if (generation == generation_) ShowRules(stored);
                            });

  // The session renewal and both lists, off the window's thread.
  SetListsBusy(true);
  api_client::TDM_KivraAPI* api = host_.BiostarSession();
  host_.BiostarCalls().Post(
      this, [api] { return FetchBiostarLists(api); },
      [this, generation](const BiostarLists& lists) {
        if (generation == generation_) ShowBiostarLists(lists);
      });
  host_.ShowApplicationPage();
}

TApplicationPage::StoredRules TApplicationPage::ReadRules() {
  StoredRules out;
  try {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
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
void TApplicationPage::ShowRules(const StoredRules& stored) {
  ClearRows(SB_IdHeaderConversion);
  int n = 0;
  for (const StoredRule& rule : stored.rules) {
    id_rules_->AddIdHeaderRowText(++n, rule.header, rule.number, 25, true);
  }
  if (n == 0) id_rules_->AddIdHeaderRow(1, "", 0, 25);
  if (!stored.error.empty()) host_.ShowPageError("ERROR Id. Header Conversion:" + stored.error);

  selected_format_ = stored.selected_missing ? 1 : stored.selected_format;
  if (stored.selected_missing) host_.PageRegistry().SetInteger("wiegand_format", 1);
  // "None" is there whatever Biostar2 answers.
  wiegand_formats_->AddWiegandFormatRadio("None", -1, *selected_format_, 19);
  ShowWiegandFormats();
}

void TApplicationPage::ShowCameras(const CameraList& list) {
  if (!list.error.empty()) {
    // Without its cameras the page is not to be used.
    host_.ShowPageError(list.error);
    host_.ShowConfigurationPage();
    return;
  }
  for (const common::TCameraRecord& c : list.cameras) {
    cameras_->AddCameraTab(TC_Cameras, c.id, c.comm_ip, c.rest_port, c.rest_username,
                           c.rest_password, c.ftp_port, c.ftp_username, c.ftp_password,
                           c.ftp_filename);
  }
  if (list.cameras.empty()) {
    cameras_->TI_Camera_AddClick();
  } else {
    TC_Cameras->setCurrentIndex(0);
  }
}

TApplicationPage::BiostarLists TApplicationPage::FetchBiostarLists(api_client::TDM_KivraAPI* api) {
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
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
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

void TApplicationPage::ShowBiostarLists(const BiostarLists& lists) {
  SetListsBusy(false);
  if (!lists.login_error.empty()) {
    host_.ShowPageError("ERROR Kivra-API Logout/Login:" + lists.login_error);
  }
  TRegistryWrites& writes = host_.PageRegistry();

  try {
    for (std::size_t i = 0; i < lists.event_types.size(); ++i) {
      const auto& [number, type_name] = lists.event_types[i];
      const std::string code = std::to_string(number);
      const int stored = i < lists.event_checks.size() ? lists.event_checks[i] : -1;
      bool checked = stored == 1;
      if (stored < 0) {
        checked = common::IsDefaultEventType(number);
        if (checked) writes.SetBool("event_type_" + code, true);
      }
      event_types_->AddEventTypeRow(code, type_name, checked, 25);
    }
    if (!lists.event_types_error.empty()) throw std::runtime_error(lists.event_types_error);
  } catch (const std::exception& e) {
    host_.ShowPageError(std::string("ERROR getEventTypesList:") + e.what());
  }

  lists_ = lists;
  ShowWiegandFormats();
}

void TApplicationPage::ShowWiegandFormats() {
  if (!lists_ || !selected_format_) return;
  const BiostarLists lists = std::move(*lists_);
  lists_.reset();
  try {
    for (const auto& [id, name] : lists.wiegand) {
      if (name.empty()) continue;
      wiegand_formats_->AddWiegandFormatRadio(name, api_client::StrToInt(id), *selected_format_,
                                              19);
    }
    if (!lists.wiegand_error.empty()) throw std::runtime_error(lists.wiegand_error);
  } catch (const std::exception& e) {
    host_.ShowPageError(std::string("ERROR getWiegandFormats:") + e.what());
  }
}

// While Biostar2 is asked, each list says so in a row of its own.
void TApplicationPage::SetListsBusy(bool busy) {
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

QLabel* TApplicationPage::ListNote(const QScrollArea* list) const {
  return findChild<QLabel*>(list->objectName() + "_note");
}
