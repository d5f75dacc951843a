// The camera tabs of the application page: one tab per row of the camera
// table, every keystroke stored at once.

#include "settings/CameraTabs.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/Crypt.h"
#include "common/DDBB.h"
#include "platform/host_address.h"
#include "settings/BackgroundQueue.h"
#include "settings/CameraTests.h"
#include "settings/FormControls.h"

#ifndef KIVRA_CAMERA_DEFAULT_REST_PASSWORD
#error "KIVRA_CAMERA_DEFAULT_REST_PASSWORD must come from the build configuration"
#endif
#ifndef KIVRA_CAMERA_DEFAULT_FTP_PASSWORD
#error "KIVRA_CAMERA_DEFAULT_FTP_PASSWORD must come from the build configuration"
#endif

using namespace settings;

TCameraTabs::TCameraTabs(TPageHost& host, QTabWidget* tabs, QWidget* add_tab, QList<QIcon> images)
    : QObject(tabs), host_(host), tabs_(tabs), add_tab_(add_tab), images_(std::move(images)) {}

std::string TCameraTabs::DefaultRestPassword() { return KIVRA_CAMERA_DEFAULT_REST_PASSWORD; }
std::string TCameraTabs::DefaultFtpPassword() { return KIVRA_CAMERA_DEFAULT_FTP_PASSWORD; }

void TCameraTabs::AddCameraTab(QTabWidget* tabs, int id, const std::string& comm_ip,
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

  const int index = tabs->insertTab(tabs->count() - 1, tab, images_[1], " " + ids);
  tabs->tabBar()->setAccessibleTabName(index, "Camera " + ids);
  tabs->setTabToolTip(index, "Camera " + ids + " (its menu deletes it)");
  building_camera_ = 0;
}

QFrame* TCameraTabs::AddCameraGroup(QWidget* tab, const std::string& caption, int height) {
  auto* group = new QFrame(tab);
  group->setFixedHeight(height);
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(5, 5, 5, 0);
  layout->setSpacing(0);
  auto* label = new QLabel(Q(caption), group);
  // The margin lies outside the caption's 50; where the font makes a caption
  // wider ("COMM.:" in bold) every group gets the room, so no caption runs into
  // its fields and the fields of all three line up.
  SetBold(label);
  int width = 50;
  for (const char* text : {"COMM.:", "REST:", "FTP:"}) width = FitWidth(label, text, width, 6);
  label->setFixedWidth(10 + width);
  label->setContentsMargins(10, 10, 0, 5);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SetTextColour(label, kGreen);
  layout->addWidget(label);
  auto* panel = new QFrame(group);
  panel->setProperty("group", Q(caption).remove(':'));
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

namespace {

// Mnemonics of the field captions, clear of the page's own (I, W, E).
QString WithMnemonic(const QString& caption) {
  static const QMap<QString, QString> kMnemonics = {{"IP:", "I&P:"},
                                                    {"Port:", "P&ort:"},
                                                    {"Username:", "&Username:"},
                                                    {"Password:", "Pa&ssword:"},
                                                    {"Filename:", "&Filename:"}};
  return kMnemonics.value(caption, caption);
}

}  // namespace

void TCameraTabs::AddCameraField(QFrame* panel, const std::string& value, const std::string& field,
                                 const std::string& prompt, const std::string& caption,
                                 bool password) {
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
  edit->setAccessibleName(panel->property("group").toString() + " " +
                          Q(caption).remove(':').toLower() + " of camera " + QString::number(id));
  label->setText(WithMnemonic(Q(caption)));
  label->setBuddy(edit);
  row->layout()->addWidget(edit);
  // Why the field does not show what is stored, when it does not.
  auto* note = new QLabel(row);
  note->setObjectName(edit->objectName() + "_note");
  note->setWordWrap(true);
  QFont small = note->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  note->setFont(small);
  SetTextColour(note, kRed);
  static_cast<QHBoxLayout*>(row->layout())->addWidget(note, 1);
  field_writes_[edit->objectName()].stored = value;
  if (password) {
    edit->setEchoMode(QLineEdit::Password);
    QAction* show = edit->addAction(PasswordEyeIcon(), QLineEdit::TrailingPosition);
    show->setObjectName(edit->objectName() + "_show");
    show->setText("Show or hide the " + Q(caption).remove(':').toLower());
    MakeActionReachable(edit, show);
    connect(show, &QAction::triggered, this, [this, show] { CameraPasswordShowClick(show); });
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { CameraPasswordChange(edit); });
  } else {
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { CameraFieldChange(edit); });
  }
}

void TCameraTabs::AddCameraTestRow(QFrame* panel, int id, bool rest) {
  const QString ids = QString::number(id);
  QLabel* spacer = nullptr;
  QFrame* row = CameraRow(panel, spacer, QString());
  auto* button = new QPushButton("TEST", row);
  button->setObjectName((rest ? "b_rest_test_" : "b_ftp_test_") + ids);
  button->setProperty("Tag", id);
  button->setFixedWidth(80);
  button->setAccessibleName(QString(rest ? "REST" : "FTP") + " test of camera " + ids);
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

void TCameraTabs::TI_Camera_AddClick() {
  struct Added {
    bool ok = false;
    int id = 0;
  };
  const int generation = host_.PageGeneration();
  host_.CameraStore().Post(
      this,
      [] {
        Added added;
        added.ok = common::dmDDBB->AddCamera(added.id, "", "8808", "admin", DefaultRestPassword(),
                                             "21", "admin", DefaultFtpPassword(), "WhiteList.txt");
        return added;
      },
      [this, generation](const Added& added) {
        if (generation != host_.PageGeneration()) return;
        if (added.ok) {
          host_.ShowPageNote({});
          AddCameraTab(tabs_, added.id, "", "8808", "admin", DefaultRestPassword(), "21", "admin",
                       DefaultFtpPassword(), "WhiteList.txt");
        } else {
          // The table keeps addresses unique: a second camera without one cannot be stored.
          QString reason =
              "No camera added: the database refused it (it may be locked by "
              "another program).";
          for (int i = 0; i < tabs_->count(); ++i) {
            QWidget* tab = tabs_->widget(i);
            if (tab == add_tab_) continue;
            auto* ip = host_.PageWindow()->findChild<QLineEdit*>(
                "comm_ip" + QString::number(IntProperty(tab, "Tag")));
            if (ip != nullptr && ip->text().isEmpty()) {
              reason = "No camera added: camera" + tabs_->tabText(i) +
                       " has no address yet; give it one first.";
              break;
            }
          }
          host_.ShowPageNote(reason);
        }
        SelectTabBeforeAdd();
      });
}

void TCameraTabs::SelectTabBeforeAdd() {
  const int index = tabs_->count() - 2;
  if (index >= 0) tabs_->setCurrentIndex(index);
}

void TCameraTabs::CameraFieldChange(QLineEdit* edit) {
  // "[::1]" and "::1" are one camera: the table holds the address one way.
  const bool address = edit->property("TagString").toString() == "comm_ip";
  StoreCameraField(edit, address ? platform::CanonicalHost(S(edit->text())) : S(edit->text()));
}

void TCameraTabs::CameraPasswordChange(QLineEdit* edit) {
  std::string encoded;
  try {
    encoded = common::TCrypt::EncodeStored(S(edit->text()));
  } catch (const std::exception&) {
    // Not stored: the field goes back to the stored password, and says why.
    const FieldWrite& write = field_writes_[edit->objectName()];
    if (write.in_flight == 0) {
      const QSignalBlocker quiet(edit);
      edit->setText(Q(write.stored));
    }
    SetFieldNote(edit->objectName(),
                 "This password cannot be stored (characters the "
                 "obfuscation cannot carry)");
    return;
  }
  StoreCameraField(edit, encoded);
}

void TCameraTabs::StoreCameraField(QLineEdit* edit, const std::string& value) {
  const QString name = edit->objectName();
  const PendingWrite pending{IntProperty(edit, "Tag"), S(edit->property("TagString").toString()),
                             value, S(edit->text())};
  FieldWrite& write = field_writes_[name];
  if (write.in_flight > 0) {
    write.next = pending;  // only the latest text counts
    return;
  }
  PostFieldWrite(name, pending);
}

void TCameraTabs::PostFieldWrite(const QString& name, const PendingWrite& pending) {
  ++field_writes_[name].in_flight;
  host_.CameraStore().Post(
      this,
      [pending] {
        return common::dmDDBB->UpdateCameraField(pending.id, pending.field, pending.value);
      },
      [this, name, text = pending.text](const common::TdmDDBB::CameraUpdateResult& result) {
        FieldWriteDone(name, text, result);
      });
}

void TCameraTabs::FlushFieldWrites() {
  for (auto& [name, write] : field_writes_) {
    if (!write.next) continue;
    const PendingWrite pending = *write.next;
    write.next.reset();
    PostFieldWrite(name, pending);
  }
}

void TCameraTabs::FieldWriteDone(const QString& name, const std::string& text,
                                 const common::TdmDDBB::CameraUpdateResult& result) {
  FieldWrite& write = field_writes_[name];
  --write.in_flight;
  if (result.outcome == common::TdmDDBB::CameraUpdate::Stored) write.stored = text;
  if (write.in_flight > 0) return;  // a later write tells
  if (write.next) {
    const PendingWrite pending = *write.next;
    write.next.reset();
    PostFieldWrite(name, pending);
    return;
  }
  auto* edit = host_.PageWindow()->findChild<QLineEdit*>(name);
  if (edit == nullptr) return;  // its tab went meanwhile
  QString note;
  switch (result.outcome) {
    case common::TdmDDBB::CameraUpdate::Stored:
      break;
    case common::TdmDDBB::CameraUpdate::Duplicate:
      // Typing passes through other cameras' addresses (…1 on the way to …10):
      // the text stays and is stored once it is unique.
      note = "Not stored yet: another camera has this address";
      break;
    case common::TdmDDBB::CameraUpdate::Locked:
      note = "Not stored: the database is locked by another program";
      break;
    case common::TdmDDBB::CameraUpdate::Missing:
      note = "Not stored: this camera was deleted in another window";
      break;
    case common::TdmDDBB::CameraUpdate::Failed:
      note = "Not stored: " + Q(result.message);
      break;
  }
  if (result.outcome != common::TdmDDBB::CameraUpdate::Stored &&
      result.outcome != common::TdmDDBB::CameraUpdate::Duplicate &&
      edit->text() != Q(write.stored)) {
    const QSignalBlocker quiet(edit);
    edit->setText(Q(write.stored));
  }
  SetFieldNote(name, note);
}

void TCameraTabs::SetFieldNote(const QString& edit_name, const QString& note) {
  auto* label = host_.PageWindow()->findChild<QLabel*>(edit_name + "_note");
  if (label == nullptr) return;
  label->setText(note);
  label->setToolTip(note);
}

QLabel* TCameraTabs::CameraFieldNote(int id, const char* field) const {
  return host_.PageWindow()->findChild<QLabel*>(QString(field) + QString::number(id) + "_note");
}

void TCameraTabs::CameraPasswordShowClick(QAction* action) {
  auto* edit = qobject_cast<QLineEdit*>(action->parent());
  if (edit == nullptr) return;
  edit->setEchoMode(edit->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                            : QLineEdit::Password);
}

QAction* TCameraTabs::CameraTabDeleteItem(int index) const {
  QWidget* tab = tabs_->widget(index);
  if (tab == nullptr || tab == add_tab_) return nullptr;
  auto* menu = tab->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
  return (menu != nullptr && !menu->actions().isEmpty()) ? menu->actions().first() : nullptr;
}

void TCameraTabs::TabBarContextMenu(const QPoint& pos) {
  int index = tabs_->tabBar()->tabAt(pos);
  // From the keyboard (the menu key) the menu is the current tab's.
  if (index < 0) index = tabs_->currentIndex();
  QAction* item = CameraTabDeleteItem(index);
  if (item == nullptr) return;
  auto* menu = static_cast<QMenu*>(item->parent());
  menu->popup(tabs_->tabBar()->mapToGlobal(pos));
}

void TCameraTabs::DeleteCameraClick(QAction* item) {
  const int id = IntProperty(item, "Tag");
  const QString name = item->property("TagString").toString();
  host_.CameraStore().Post(
      this, [id] { return common::dmDDBB->DeleteCamera(id); },
      [this, id, name](bool deleted) {
        if (!deleted) {
          host_.ShowPageError("Unknown ERROR on \"Delete\" Camera " + std::to_string(id));
          return;
        }
        for (int i = 0; i < tabs_->count(); ++i) {
          QWidget* tab = tabs_->widget(i);
          if (tab->objectName() != name) continue;
          tabs_->removeTab(i);
          // The item that ran this belongs to the tab: the tab goes once Qt is done with it.
          Discard(tab);
          break;
        }
        tabs_->setCurrentIndex(0);
      });
}

QLineEdit* TCameraTabs::CameraEdit(int id, const char* field) const {
  auto* edit = host_.PageWindow()->findChild<QLineEdit*>(QString(field) + QString::number(id));
  if (edit == nullptr) {
    throw std::runtime_error(std::string("No field ") + field + std::to_string(id));
  }
  return edit;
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
