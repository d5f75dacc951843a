#include "settings/SettingsRows.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "settings/AppConfig.h"
#include "settings/FormControls.h"
#include "settings/Messages.h"

namespace {

constexpr const char* kTagString = "TagString";
constexpr const char* kTag = "Tag";
constexpr int kPlusTab = 1;
constexpr int kMinusTab = 2;

using settings::Q;

// The helpers store the registry value name under this property, and MultiTabControl the prefix of
// its names. Handlers read it back here, so a control without the property would write to an empty
// name.
std::string ValueName(const QObject* control) {
  return control->property(kTagString).toString().toStdString();
}

TFAppConfig::PathDialog& PathDialogSeam() {
  static TFAppConfig::PathDialog dialog;
  return dialog;
}

// A change handler cannot throw through the event loop: its error goes to the
// program's error report, as an unhandled error of a handler does.
template <typename Write>
void ReportingWrite(QWidget* parent, Write&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    settings::ShowMessage(parent, settings::MessageKind::Error, QString::fromUtf8(e.what()));
  }
}

// Builders pass any error on as a plain error with the same message.
template <typename Build>
auto PlainErrors(Build&& build) {
  // Returning build() also compiles for a build without a result, so one template serves both
  // kinds of builder. The exception's type is lost: the invalid_argument of CheckTime reaches the
  // caller as a runtime_error.
  try {
    return build();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

int LabelledControlTop(QWidget* panel, const std::string& label, int x, int y, int w,
                       QLabel*& caption) {
  caption = nullptr;
  if (label.empty()) return y;
  caption = new QLabel(Q(label), panel);
  caption->setGeometry(x, y, w, 17);
  return y + 18;
}

// Accepts 0:00 to 23:59. The timer builders call this before they open the key, so a bad default
// such as 24:0 throws with nothing built or stored.
void CheckTime(int hour, int minute) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    throw std::invalid_argument("Invalid default time " + std::to_string(hour) + ":" +
                                std::to_string(minute));
  }
}

int TabKind(QTabWidget* tc, int index) { return tc->widget(index)->property("tab-kind").toInt(); }

int EntryCount(QTabWidget* tc) {
  int entries = 0;
  for (int i = 0; i < tc->count(); ++i) {
    if (TabKind(tc, i) == 0) ++entries;
  }
  return entries;
}

// Puts page n in front of the "+" tab, or at the end while the edit tabs do not exist yet, as
// during loading. With tabs 1, 2, + and - the new page gets index 2. The tab widget takes
// ownership of the page.
QWidget* AddEntryPage(QTabWidget* tc, int n) {
  auto* page = new QWidget;
  page->setProperty("tab-kind", 0);
  page->setProperty(kTag, n);
  int at = tc->count();
  for (int i = 0; i < tc->count(); ++i) {
    if (TabKind(tc, i) == kPlusTab) {
      at = i;
      break;
    }
  }
  tc->insertTab(at, page, QString::number(n));
  return page;
}

}  // namespace

TEditNumeric::TEditNumeric(QWidget* parent) : QLineEdit(parent) {}

void TEditNumeric::keyPressEvent(QKeyEvent* event) {
  const QString text = event->text();
  // Ctrl combinations can carry a control character as their text; without this exception the
  // filter would swallow copy and paste.
  const bool shortcut = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier);
  if (!text.isEmpty() && !shortcut) {
    const QChar c = text.front();
    const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!digit && c != QChar(8)) {
      event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

// Inserts in front of the layout's last item, so that item stays last. Builders call this once the
// row is filled, so a build that throws halfway shows nothing.
void TFAppConfig::PlaceRow(QWidget* row) {
  rows_layout_->insertWidget(rows_layout_->count() - 1, row);
  row->show();
}

QFrame* TFAppConfig::API_Panel(const std::string& descripcio, double h) {
  auto* panel = new QFrame(rows_host_);
  panel->hide();
  panel->setFixedHeight(static_cast<int>(h));
  panel->setEnabled(!service_running_);
  panelSettings.append(panel);

  auto* title = new QLabel(Q(descripcio).toUpper(), panel);
  title->setObjectName("title");
  title->setGeometry(16, 0, 496, 25);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  QPalette palette = title->palette();
  palette.setColor(QPalette::WindowText, settings::kGreen);
  title->setPalette(palette);
  return panel;
}

QTimeEdit* TFAppConfig::AddTimeElement(QWidget* panel, common::TAPIRegistry& reg,
                                       const std::string& value_name, const std::string& label,
                                       int x, int y, int w, int def_minutes, int min_minutes) {
  auto* caption = new QLabel(Q(label), panel);
  caption->setGeometry(x, y, w, 17);
  auto* editor = new QTimeEdit(panel);
  editor->setObjectName(Q(value_name));
  editor->setGeometry(x, y + 18, w, 22);
  editor->setDisplayFormat("HH:mm");
  editor->setProperty(kTagString, Q(value_name));
  editor->setProperty(kTag, min_minutes);

  editor->setProperty("caption", QString(Q(label)).remove('&'));
  caption->setBuddy(editor);
  editor->setAccessibleName(QString(Q(label)).remove('&'));

  bool loaded = false;
  try {
    const int v = reg.ReadInteger(value_name);
    if (v >= 0 && v < 1440) {
      editor->setTime(QTime(v / 60, v % 60));
      loaded = true;
    }
  } catch (const std::exception&) {
    // Missing or not an integer: the default below.
  }

  std::optional<TRegistryWrites::Value> stored;
  if (loaded) {
    stored = TRegistryWrites::Value::Integer(editor->time().hour() * 60 + editor->time().minute());
  }
  FollowElement(editor, stored, [editor](const TRegistryWrites::Value& v) {
    const QTime time(v.number / 60, v.number % 60);
    if (editor->time() != time) editor->setTime(time);
  });
  connect(editor, &QTimeEdit::timeChanged, this, [this, editor] { TimeElementChange(editor); });
  if (!loaded) {
    const QTime def(def_minutes / 60, def_minutes % 60);
    // Setting the time it already shows emits nothing, yet the default must be stored.
    if (editor->time() == def) {
      TimeElementChange(editor);
    } else {
      editor->setTime(def);
    }
  }
  return editor;
}

void TFAppConfig::TimeElementChange(QTimeEdit* editor) {
  const QTime time = editor->time();
  const int minimum = editor->property(kTag).toInt();
  if (time.hour() * 60 + time.minute() < minimum) {
    editor->setTime(QTime(minimum / 60, minimum % 60));
    return;  // the handler ran again for the minimum and wrote it
  }
  writes_->SetInteger(ValueName(editor), time.hour() * 60 + time.minute());
}

void TFAppConfig::FollowElement(QWidget* element,
                                const std::optional<TRegistryWrites::Value>& stored,
                                std::function<void(const TRegistryWrites::Value&)> show) {
  settings::FollowStoredValue(
      *writes_, ValueName(element), element, stored, std::move(show),
      [this, element](const QString& note) { SetElementNote(element, note); });
}

// One note per panel, right of its elements, naming the element it speaks of.
void TFAppConfig::SetElementNote(QWidget* element, const QString& note) {
  element->setProperty("storeNote", note);
  element->setAccessibleDescription(note);
  QWidget* panel = element->parentWidget();
  auto* label = panel->findChild<QLabel*>("note", Qt::FindDirectChildrenOnly);
  if (label == nullptr) {
    int right = 0;
    for (QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child->objectName() != "title") right = std::max(right, child->geometry().right());
    }
    label = new QLabel(panel);
    label->setObjectName("note");
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(right + 10, 22, std::max(120, 512 - right - 10), panel->height() - 24);
    settings::SetTextColour(label, settings::kRed);
    label->show();
  }
  QStringList lines;
  for (QWidget* child : panel->findChildren<QWidget*>()) {
    const QString text = child->property("storeNote").toString();
    if (text.isEmpty()) continue;
    const QString caption = child->property("caption").toString();
    lines << (caption.isEmpty() ? text : caption + ": " + text);
  }
  label->setText(lines.join("\n"));
}

QLineEdit* TFAppConfig::AddTextElement(QWidget* panel, common::TAPIRegistry& reg,
                                       const std::string& value_name, const std::string& label,
                                       int x, int y, int w, const std::string& def, bool password,
                                       int max_length, bool numeric) {
  QLabel* caption = nullptr;
  const int top = LabelledControlTop(panel, label, x, y, w, caption);
  QLineEdit* edit = numeric ? new TEditNumeric(panel) : new QLineEdit(panel);
  if (caption != nullptr) caption->setBuddy(edit);
  edit->setObjectName(Q(value_name));
  edit->setGeometry(x, top, w, 22);
  edit->setProperty(kTagString, Q(value_name));
  if (max_length > 0) edit->setMaxLength(max_length);

  std::string value;
  try {
    value = reg.ReadString(value_name);
    if (password && !value.empty()) value = common::TCrypt::DecodeStored(value);
  } catch (const std::exception&) {
    value.clear();
  }
  edit->setText(Q(value));
  std::optional<TRegistryWrites::Value> stored;
  if (!edit->text().isEmpty() && !password) stored = TRegistryWrites::Value::String(value);
  if (edit->text().isEmpty()) edit->setText(Q(def));
  edit->setProperty("caption", Q(label));
  edit->setAccessibleName(Q(label.empty() ? value_name : label));

  if (password) {
    edit->setEchoMode(QLineEdit::Password);
    auto* show = new QAction(edit);
    show->setObjectName(Q(value_name + "-show"));
    show->setIcon(settings::PasswordEyeIcon());
    show->setText("Show or hide " + Q(label.empty() ? value_name : label));
    edit->addAction(show, QLineEdit::TrailingPosition);
    settings::MakeActionReachable(edit, show);
    connect(show, &QAction::triggered, this, [this, show] { Btn_password_showClick(show); });
  }
  // A password is stored encoded: what the edit shows cannot be put back from it.
  if (!password) {
    FollowElement(edit, stored, [edit](const TRegistryWrites::Value& v) {
      if (edit->text() != Q(v.text)) edit->setText(Q(v.text));
    });
  } else {
    FollowElement(edit, std::nullopt, [](const TRegistryWrites::Value&) {});
  }
  connect(edit, &QLineEdit::textChanged, this, [this, edit, password](const QString& text) {
    const std::string plain = text.toStdString();
    if (!password) {
      writes_->SetString(ValueName(edit), plain);
      return;
    }
    ReportingWrite(
        this, [&] { writes_->SetString(ValueName(edit), common::TCrypt::EncodeStored(plain)); });
  });
  return edit;
}

QCheckBox* TFAppConfig::AddCheckElement(QWidget* panel, common::TAPIRegistry& reg,
                                        const std::string& value_name, const std::string& caption,
                                        int x, int y, int w, bool def) {
  auto* box = new QCheckBox(Q(caption), panel);
  box->setObjectName(Q(value_name));
  box->setGeometry(x, y, w, 22);
  box->setProperty(kTagString, Q(value_name));
  box->setAccessibleName(Q(caption));
  std::optional<TRegistryWrites::Value> stored;
  try {
    box->setChecked(reg.ReadBool(value_name));
    stored = TRegistryWrites::Value::Bool(box->isChecked());
  } catch (const std::exception&) {
    box->setChecked(def);
    reg.WriteBool(value_name, def);
  }
  FollowElement(box, stored,
                [box](const TRegistryWrites::Value& v) { box->setChecked(v.number != 0); });
  connect(box, &QCheckBox::toggled, this,
          [this, box](bool checked) { writes_->SetBool(ValueName(box), checked); });
  return box;
}

QPushButton* TFAppConfig::AddPathElement(QWidget* panel, common::TAPIRegistry& reg,
                                         const std::string& value_name, int x, int y, int w,
                                         const std::string& def,
                                         TOpenDialog_File_or_Directory kind) {
  auto* button = new QPushButton(panel);
  button->setObjectName(Q(value_name));
  button->setGeometry(x, y, w, 38);
  button->setProperty(kTagString, Q(value_name));

  std::string value = reg.ReadString(value_name);
  if (value.empty() && !def.empty()) {
    value = def;
    // A file's default must not become a folder of its name: only its folder is made.
    std::filesystem::path folder(def);
    if (kind == TOpenDialog_File_or_Directory::OD_File) folder = folder.parent_path();
    std::error_code ignored;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
      std::filesystem::create_directories(folder, ignored);
    }
    reg.WriteString(value_name, value);
  }
  button->setText(Q(value));
  button->setAccessibleName(Q(value_name));
  FollowElement(button, TRegistryWrites::Value::String(value),
                [button](const TRegistryWrites::Value& v) { button->setText(Q(v.text)); });

  connect(button, &QPushButton::clicked, this, [this, button, kind] {
    const std::string current = button->text().toStdString();
    std::string chosen;
    if (PathDialogSeam()) {
      chosen = PathDialogSeam()(kind, current);
    } else if (kind == TOpenDialog_File_or_Directory::OD_Directory) {
      chosen =
          QFileDialog::getExistingDirectory(this, "Select Directory", Q(current)).toStdString();
    } else {
      QFileDialog dialog(this);
      dialog.setNameFilter("All Files (*.*)");
      const QFileInfo info(Q(current));
      dialog.setDirectory(info.path());
      dialog.selectFile(info.fileName());
      if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        chosen = dialog.selectedFiles().front().toStdString();
      }
    }
    if (chosen.empty()) return;
    button->setText(Q(chosen));
    writes_->SetString(ValueName(button), chosen);
  });
  return button;
}

QComboBox* TFAppConfig::AddChoiceElement(QWidget* panel, common::TAPIRegistry& reg,
                                         const std::string& value_name, const std::string& label,
                                         int x, int y, int w, const std::string& options) {
  QLabel* caption = nullptr;
  const int top = LabelledControlTop(panel, label, x, y, w, caption);
  auto* combo = new QComboBox(panel);
  if (caption != nullptr) caption->setBuddy(combo);
  combo->setObjectName(Q(value_name));
  combo->setGeometry(x, top, w, 22);
  combo->setProperty(kTagString, Q(value_name));
  combo->addItems(Q(options).split(';'));
  std::string value;
  try {
    value = reg.ReadString(value_name);
  } catch (const std::exception&) {
    value.clear();
  }
  combo->setCurrentIndex(combo->findText(Q(value), Qt::MatchExactly | Qt::MatchCaseSensitive));
  combo->setProperty("caption", Q(label));
  combo->setAccessibleName(Q(label));
  FollowElement(combo, TRegistryWrites::Value::String(value),
                [combo](const TRegistryWrites::Value& v) {
                  combo->setCurrentIndex(
                      combo->findText(Q(v.text), Qt::MatchExactly | Qt::MatchCaseSensitive));
                });
  connect(combo, &QComboBox::currentIndexChanged, this, [this, combo](int index) {
    if (index < 0) return;
    writes_->SetString(ValueName(combo), combo->currentText().toStdString());
  });
  return combo;
}

// Applies to the whole process, and also to buttons already built, since the click handler looks
// the dialog up at each click.
void TFAppConfig::SetPathDialog(PathDialog dialog) { PathDialogSeam() = std::move(dialog); }

// --- Builders ---

void TFAppConfig::TimerPeriodically_Afegir(const std::string& nom, const std::string& descripcio,
                                           int def_repeat_each_hour, int def_repeat_each_minute) {
  PlainErrors([&] {
    CheckTime(def_repeat_each_hour, def_repeat_each_minute);
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 76);
    // The design's 105 each, wider where the font needs it for the label.
    const int start_width = settings::FitWidth(panel, "Start Time (hh:mm)", 105, 4);
    const int repeat_x = std::max(128, 16 + start_width + 7);
    AddTimeElement(panel, *reg, nom + "-timer-periodically-start-time", "&Start Time (hh:mm)", 16,
                   22, start_width, 0, 0);
    AddTimeElement(panel, *reg, nom + "-timer-periodically-repetitions", "Re&peat each", repeat_x,
                   22, settings::FitWidth(panel, "Repeat each", 105, 4),
                   def_repeat_each_hour * 60 + def_repeat_each_minute, 1);
    reg->WriteString(nom + "-timer-periodically-descripcio", descripcio);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::TimerRepeatedly_Afegir(const std::string& nom, const std::string& descripcio,
                                         int def_repeat_freq_hour, int def_repeat_freq_minute) {
  PlainErrors([&] {
    CheckTime(def_repeat_freq_hour, def_repeat_freq_minute);
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 76);
    AddTimeElement(panel, *reg, nom + "-timer-repeatedly-frequency", "Frequency (hh:mm)", 16, 22,
                   105, def_repeat_freq_hour * 60 + def_repeat_freq_minute, 1);
    reg->WriteString(nom + "-timer-repeatedly-descripcio", descripcio);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::XData_Afegir(const std::string& nom, const std::string& descripcio,
                               const std::string& sub_url, int control_interval_seg,
                               bool localhost) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 73);
    AddTextElement(panel, *reg, nom + "-xdata-ip", "IP", 16, 22, 105,
                   localhost ? "127.0.0.1" : AdrecaIPLocal(), false);
    auto* colon = new QLabel(":", panel);
    colon->setGeometry(121, 42, 8, 17);
    AddTextElement(panel, *reg, nom + "-xdata-port", "Port", 129, 22, 50,
                   localhost ? "8989" : "2001", false, 5, true);
    reg->WriteString(nom + "-xdata-descripcio", descripcio);
    reg->WriteString(nom + "-xdata-url", sub_url);
    reg->WriteInteger(nom + "-xdata-control-interval-seg", control_interval_seg);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::XData_Afegir(const std::string& nom, const std::string& descripcio,
                               const std::string& sub_url, const std::string& database_type,
                               const std::string& database_name, int database_port,
                               int control_interval_seg) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 73);
    AddTextElement(panel, *reg, nom + "-xdata-ip", "IP", 16, 22, 105, AdrecaIPLocal(), false);
    auto* colon = new QLabel(":", panel);
    colon->setGeometry(121, 42, 8, 17);
    AddTextElement(panel, *reg, nom + "-xdata-port", "Port", 129, 22, 50, "2001", false, 5, true);
    AddTextElement(panel, *reg, nom + "-xdata-database-user", "Database User", 186, 22, 100, "root",
                   false);
    AddTextElement(panel, *reg, nom + "-xdata-database-password", "Database Password", 293, 22, 120,
                   "", true);
    reg->WriteString(nom + "-xdata-descripcio", descripcio);
    reg->WriteString(nom + "-xdata-url", sub_url);
    reg->WriteInteger(nom + "-xdata-control-interval-seg", control_interval_seg);
    reg->WriteString(nom + "-xdata-database-type", database_type);
    reg->WriteString(nom + "-xdata-database-name", database_name);
    reg->WriteInteger(nom + "-xdata-database-port", database_port);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::API_BasicAuthenticator(
    const std::string& nom, const std::string& descripcio, const std::string& tipus, int doc_height,
    const std::string& doc_text, const std::string& _url_key, const std::string& _url_desc,
    const std::string& _username_key, const std::string& _username_desc,
    const std::string& _password_key, const std::string& _password_desc) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    const int base = tipus.empty() ? 116 : 159;
    const int shift = tipus.empty() ? 0 : 43;
    QFrame* panel = API_Panel(descripcio, base + std::max(doc_height, 0));
    if (!tipus.empty())
      AddChoiceElement(panel, *reg, nom + "-api-type", "Type", 16, 22, 289, tipus);
    AddTextElement(panel, *reg, nom + _url_key, _url_desc, 16, 22 + shift, 289, "https://", false);
    AddTextElement(panel, *reg, nom + _username_key, _username_desc, 16, 65 + shift, 137, "",
                   false);
    AddTextElement(panel, *reg, nom + _password_key, _password_desc, 168, 65 + shift, 137, "",
                   true);
    if (doc_height > 0) {
      auto* note = new QLabel(Q(doc_text), panel);
      note->setWordWrap(true);
      note->setGeometry(16, base, 480, doc_height - 7);
    }
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::API_OAuth2(const std::string& nom, const std::string& descripcio,
                             const std::string& tipus) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 159);
    panel->setProperty("tipus", Q(tipus));
    AddTextElement(panel, *reg, nom + "-api-url", "URL", 16, 22, 289, "https://", false);
    AddTextElement(panel, *reg, nom + "-api-oauth2-grant-type", "Grant Type", 16, 65, 289, "",
                   false);
    AddTextElement(panel, *reg, nom + "-api-oauth2-client-id", "Client Id.", 16, 108, 137, "",
                   false);
    AddTextElement(panel, *reg, nom + "-api-oauth2-client-secret", "Client Secret", 168, 108, 137,
                   "", true);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

// Makes the empty tab widget of a numbered list. TagString holds nom, the prefix of its value
// names; Tag is the busy mark of MultiTabControlChange, 0 when idle and -1 during a change.
QTabWidget* TFAppConfig::MultiTabControl(const std::string& nom, double h) {
  auto* tc = new QTabWidget(rows_host_);
  tc->hide();
  tc->setObjectName(Q(nom));
  tc->setFixedHeight(static_cast<int>(h));
  tc->setProperty(kTagString, Q(nom));
  tc->setProperty(kTag, 0);
  return tc;
}

void TFAppConfig::MultiTabControlChange(QTabWidget* tc, const std::string& entry_key,
                                        void (TFAppConfig::*add_item)(QTabWidget*, int)) {
  if (tc->property(kTag).toInt() == -1) return;
  const int index = tc->currentIndex();
  if (index < 0) return;
  const int kind = TabKind(tc, index);
  if (kind == 0) return;
  tc->setProperty(kTag, -1);
  const int entries = EntryCount(tc);
  if (kind == kPlusTab) {
    ReportingWrite(this, [&] { (this->*add_item)(tc, entries + 1); });
    tc->setCurrentIndex(std::min(entries, EntryCount(tc) - 1));
  } else if (kind == kMinusTab) {
    if (entries > 0) {
      QWidget* last = tc->widget(entries - 1);
      const int n = last->property(kTag).toInt();
      tc->removeTab(entries - 1);
      last->deleteLater();
      // An empty first value ends the list at the next start.
      writes_->SetString(ValueName(tc) + entry_key + std::to_string(n), "");
    }
    tc->setCurrentIndex(0);
  }
  tc->setProperty(kTag, 0);
}

namespace {

// Called after the stored entries are loaded, which leaves those at the front, as the index
// arithmetic of MultiTabControlChange expects.
void AddEditTabs(QTabWidget* tc) {
  auto* plus = new QWidget;
  plus->setProperty("tab-kind", kPlusTab);
  tc->addTab(plus, "+");
  auto* minus = new QWidget;
  minus->setProperty("tab-kind", kMinusTab);
  tc->addTab(minus, "-");
}

}  // namespace

QTabWidget* TFAppConfig::API_Multi_OAuth2(const std::string& nom, const std::string& descripcio,
                                          const std::string& tipus) {
  return PlainErrors([&] {
    QTabWidget* tc = MultiTabControl(nom, 179);
    tc->setProperty("descripcio", Q(descripcio));
    tc->setProperty("tipus", Q(tipus));
    int n = 1;
    do {
      API_Multi_OAuth2_AddTTabItem(tc, n);
      ++n;
    } while (!common::TAPIRegistry::GetString(common::ConfigKeyName,
                                              nom + "-api-name-" + std::to_string(n))
                  .empty());
    AddEditTabs(tc);
    tc->setCurrentIndex(0);
    connect(tc, &QTabWidget::currentChanged, this,
            [this, tc] { API_Multi_OAuth2_TabControlChange(tc); });
    PlaceRow(tc);
    return tc;
  });
}

void TFAppConfig::API_Multi_OAuth2_AddTTabItem(QTabWidget* tc, int n) {
  PlainErrors([&] {
    const std::string nom = ValueName(tc);
    const std::string num = std::to_string(n);
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QWidget* page = AddEntryPage(tc, n);
    AddTextElement(page, *reg, nom + "-api-name-" + num, "Name", 16, 6, 137, "", false);
    AddTextElement(page, *reg, nom + "-api-url-" + num, "URL", 168, 6, 137, "https://", false);
    AddTextElement(page, *reg, nom + "-api-oauth2-grant-type-" + num, "Grant Type", 16, 49, 137, "",
                   false);
    AddTextElement(page, *reg, nom + "-api-oauth2-client-id-" + num, "Client Id.", 168, 49, 137, "",
                   false);
    AddTextElement(page, *reg, nom + "-api-oauth2-client-secret-" + num, "Client Secret", 16, 92,
                   137, "", true);
    reg->CloseKey();
  });
}

// The key must be the one the loading loop tests, so that emptying it drops the entry at the next
// start.
void TFAppConfig::API_Multi_OAuth2_TabControlChange(QTabWidget* tc) {
  MultiTabControlChange(tc, "-api-name-", &TFAppConfig::API_Multi_OAuth2_AddTTabItem);
}

QTabWidget* TFAppConfig::API_Multi_IPPort(const std::string& nom, const std::string& descripcio,
                                          const std::string& tipus) {
  return PlainErrors([&] {
    QTabWidget* tc = MultiTabControl(nom, 96);
    tc->setProperty("descripcio", Q(descripcio));
    tc->setProperty("tipus", Q(tipus));
    int n = 1;
    do {
      API_Multi_IPPort_AddTTabItem(tc, n);
      ++n;
    } while (!common::TAPIRegistry::GetString(common::ConfigKeyName,
                                              nom + "-api-ip-" + std::to_string(n))
                  .empty());
    AddEditTabs(tc);
    tc->setCurrentIndex(0);
    connect(tc, &QTabWidget::currentChanged, this,
            [this, tc] { API_Multi_IPPort_TabControlChange(tc); });
    PlaceRow(tc);
    return tc;
  });
}

void TFAppConfig::API_Multi_IPPort_AddTTabItem(QTabWidget* tc, int n) {
  PlainErrors([&] {
    const std::string nom = ValueName(tc);
    const std::string num = std::to_string(n);
    const std::string tipus = tc->property("tipus").toString().toStdString();
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QWidget* page = AddEntryPage(tc, n);
    AddTextElement(page, *reg, nom + "-api-ip-" + num, "IP", 16, 6, 105, "", false);
    AddTextElement(page, *reg, nom + "-api-port-" + num, "Port", 128, 6, 60, "", false, 5, true);
    if (!tipus.empty()) {
      AddChoiceElement(page, *reg, nom + "-api-type-" + num, "Type", 200, 6, 105, tipus);
    }
    reg->CloseKey();
  });
}

void TFAppConfig::API_Multi_IPPort_TabControlChange(QTabWidget* tc) {
  MultiTabControlChange(tc, "-api-ip-", &TFAppConfig::API_Multi_IPPort_AddTTabItem);
}

void TFAppConfig::API_Field(const std::string& nom, const std::string& descripcio,
                            const std::string& def) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 55);
    AddTextElement(panel, *reg, nom, "", 16, 22, 289, def, false);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::API_FieldNumeric(const std::string& nom, const std::string& descripcio,
                                   const std::string& def, int max_length) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 55);
    AddTextElement(panel, *reg, nom, "", 16, 22, 289, def, false, max_length, true);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::API_FieldBool(const std::string& nom, const std::string& descripcio,
                                const std::string& text_checkbox, bool def) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 55);
    AddCheckElement(panel, *reg, nom, text_checkbox, 16, 22, 289, def);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

void TFAppConfig::API_OpenDialogField(const std::string& nom, const std::string& descripcio,
                                      const std::string& def,
                                      TOpenDialog_File_or_Directory open_dialog) {
  PlainErrors([&] {
    std::unique_ptr<common::TAPIRegistry> reg =
        common::TAPIRegistry::Create(common::ConfigKeyName, true);
    QFrame* panel = API_Panel(descripcio, 72);
    AddPathElement(panel, *reg, nom, 16, 25, 289, def, open_dialog);
    PlaceRow(panel);
    reg->CloseKey();
  });
}

#include "moc_SettingsRows.cpp"
