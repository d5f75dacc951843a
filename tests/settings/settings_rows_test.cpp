#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimeEdit>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Crypt.h"
#include "registry_helpers.h"
#include "settings/AppConfig.h"
#include "settings/Messages.h"
#include "settings/SettingsRows.h"
#include "temp_dir.h"

using namespace settings_test;

namespace {

// What the service decodes with: the key the build names.
const std::string& kKey = common::TCrypt::SecurityKey();
const std::string kStart = "refresh-whitelist-timer-periodically-start-time";
const std::string kRepeat = "refresh-whitelist-timer-periodically-repetitions";
const std::string kDescription = "refresh-whitelist-timer-periodically-descripcio";

void Set(const std::string& name, const std::string& value) {
  common::TAPIRegistry::SetString(common::ConfigKeyName, name, value);
}
void SetInt(const std::string& name, int value) {
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, name, value);
}

// Points KIVRA_SYSTEM_DIR below a plain file for its lifetime: no store can be opened.
class BrokenSystemDir {
 public:
  BrokenSystemDir() : previous_(std::getenv("KIVRA_SYSTEM_DIR")) {
    kivra_test::WriteFile(dir_.path() / "file", "x");
    setenv("KIVRA_SYSTEM_DIR", (dir_.str() + "/file/sys").c_str(), 1);
  }
  ~BrokenSystemDir() { setenv("KIVRA_SYSTEM_DIR", previous_.c_str(), 1); }

 private:
  kivra_test::TempDir dir_;
  std::string previous_;
};

}  // namespace

class SettingsRowsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kivra_test::ScopedSystemDir> system_dir_;
  std::unique_ptr<TFAppConfig> frame_;
  std::vector<QString> messages_;

  template <typename T>
  T* Find(const std::string& name) {
    return frame_->findChild<T*>(QString::fromStdString(name));
  }
  // The frame writes off the window's thread: the store is read once it has.
  void WaitWrites() {
    QElapsedTimer clock;
    clock.start();
    while (frame_ && !frame_->RegistryWrites().Idle() && clock.elapsed() < 20000) QTest::qWait(2);
  }
  int SInt(const std::string& name) {
    WaitWrites();
    return Int(name);
  }
  std::string SStr(const std::string& name) {
    WaitWrites();
    return Str(name);
  }
  bool SHas(const std::string& name) {
    WaitWrites();
    return HasValue(name);
  }
  void AddSchedule() {
    frame_->TimerPeriodically_Afegir("refresh-whitelist", "Refresh Camera's Whitelist", 0, 30);
  }

 private slots:
  void initTestCase() {
    InitSettingsIdentity();
    settings::SetMessageHandler(
        [this](settings::MessageKind, const QString& text, QMessageBox::StandardButtons) {
          messages_.push_back(text);
          return QMessageBox::Ok;
        });
  }
  void cleanupTestCase() { settings::SetMessageHandler({}); }

  void init() {
    system_dir_ = std::make_unique<kivra_test::ScopedSystemDir>();
    frame_ = std::make_unique<TFAppConfig>();
    messages_.clear();
  }
  void cleanup() {
    frame_.reset();
    system_dir_.reset();
  }

  void scheduleFirstStart() {
    AddSchedule();
    QCOMPARE(SInt(kStart), 0);
    QCOMPARE(SInt(kRepeat), 30);
    QCOMPARE(SStr(kDescription), std::string("Refresh Camera's Whitelist"));

    auto* start = Find<QTimeEdit>(kStart);
    auto* repeat = Find<QTimeEdit>(kRepeat);
    QVERIFY(start && repeat);
    QCOMPARE(start->time(), QTime(0, 0));
    QCOMPARE(repeat->time(), QTime(0, 30));
    QCOMPARE(start->displayFormat(), QString("HH:mm"));
    QCOMPARE(start->property("TagString").toString(), QString::fromStdString(kStart));
    QCOMPARE(start->property("Tag").toInt(), 0);
    QCOMPARE(repeat->property("Tag").toInt(), 1);

    QCOMPARE(frame_->panelSettings.size(), 1);
    QFrame* panel = frame_->panelSettings.front();
    QCOMPARE(panel->height(), 76);
    QVERIFY(frame_->LB_components->widget()->isAncestorOf(panel));
    QVERIFY(panel->isAncestorOf(repeat));
    auto* title = panel->findChild<QLabel*>("title");
    QCOMPARE(title->text(), QString("REFRESH CAMERA'S WHITELIST"));
    QCOMPARE(title->palette().color(QPalette::WindowText), QColor::fromRgba(0xFF008000));
    QVERIFY(title->font().bold());
    QVERIFY(panel->findChild<QLabel*>() != nullptr);
    QStringList captions;
    // With their mnemonics (Alt+S, Alt+P), each tied to its editor.
    for (auto* label : panel->findChildren<QLabel*>()) {
      captions << QString(label->text()).remove('&');
      if (label->text().contains('&')) QVERIFY(label->buddy() != nullptr);
    }
    QVERIFY(captions.contains("Start Time (hh:mm)"));
    QVERIFY(captions.contains("Repeat each"));
  }

  void storedScheduleIsShownAndNotWrittenBack() {
    SetInt(kStart, 600);
    SetInt(kRepeat, 90);
    Set(kDescription, "Refresh Camera's Whitelist");
    AddSchedule();
    QCOMPARE(Find<QTimeEdit>(kStart)->time(), QTime(10, 0));
    QCOMPARE(Find<QTimeEdit>(kRepeat)->time(), QTime(1, 30));
    QCOMPARE(SInt(kStart), 600);
    QCOMPARE(SInt(kRepeat), 90);
  }

  void unusableStoredPeriodIsReplaced_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("stored");
    QTest::newRow("beyond 23:59") << "int" << 1500;
    QTest::newRow("exactly 1440") << "int" << 1440;
    QTest::newRow("negative") << "int" << -1;
    QTest::newRow("text") << "text" << 0;
  }

  void unusableStoredPeriodIsReplaced() {
    QFETCH(QString, kind);
    QFETCH(int, stored);
    if (kind == "int") {
      SetInt(kRepeat, stored);
    } else {
      Set(kRepeat, "0:30");
    }
    SetInt(kStart, 75);
    AddSchedule();
    QCOMPARE(Find<QTimeEdit>(kRepeat)->time(), QTime(0, 30));
    QCOMPARE(SInt(kRepeat), 30);
    QCOMPARE(SInt(kStart), 75);
  }

  void repeatEachSnapsToItsMinimum() {
    AddSchedule();
    auto* repeat = Find<QTimeEdit>(kRepeat);
    repeat->setTime(QTime(0, 0));
    QCOMPARE(repeat->time(), QTime(0, 1));
    QCOMPARE(SInt(kRepeat), 1);
    repeat->setTime(QTime(2, 5));
    QCOMPARE(SInt(kRepeat), 125);

    auto* start = Find<QTimeEdit>(kStart);
    start->setTime(QTime(7, 45));
    QCOMPARE(SInt(kStart), 465);
    start->setTime(QTime(0, 0));
    QCOMPARE(start->time(), QTime(0, 0));
    QCOMPARE(SInt(kStart), 0);
  }

  void typedTimeIsStored() {
    AddSchedule();
    auto* repeat = Find<QTimeEdit>(kRepeat);
    repeat->setFocus();
    repeat->setSelectedSection(QDateTimeEdit::HourSection);
    QTest::keyClicks(repeat, "01");
    QCOMPARE(repeat->time(), QTime(1, 30));
    QCOMPARE(SInt(kRepeat), 90);
  }

  void descriptionRewrittenAtEveryStart() {
    Set(kDescription, "old text");
    AddSchedule();
    QCOMPARE(SStr(kDescription), std::string("Refresh Camera's Whitelist"));
  }

  void invalidDefaultTimeIsRefused() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, frame_->TimerPeriodically_Afegir("t", "T", 24, 0));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, frame_->TimerPeriodically_Afegir("t", "T", 0, 60));
    QVERIFY(!SHas("t-timer-periodically-descripcio"));
  }

  // A refused write: the editor shows the stored time again and the panel says
  // why, no box; once the store takes writes again the typed time is stored.
  void failedWriteShowsTheStoredValueAndIsTriedAgain() {
    AddSchedule();
    auto* repeat = Find<QTimeEdit>(kRepeat);
    QCOMPARE(SInt(kRepeat), 30);
    QLabel* note = nullptr;
    {
      BrokenSystemDir broken;
      repeat->setTime(QTime(0, 45));
      QTRY_VERIFY_WITH_TIMEOUT(
          (note = frame_->panelSettings.front()->findChild<QLabel*>("note")) != nullptr &&
              note->text().contains("Not stored"),
          15000);
      QCOMPARE(repeat->time(), QTime(0, 30));
      QVERIFY2(note->text().startsWith("Repeat each: Not stored: "), qPrintable(note->text()));
      QVERIFY(repeat->accessibleDescription().startsWith("Not stored"));
      QVERIFY(frame_->RegistryWrites().Pending(kRepeat));
    }
    QCOMPARE(SInt(kRepeat), 45);
    QCOMPARE(repeat->time(), QTime(0, 45));
    QCOMPARE(note->text(), QString());
    QVERIFY(messages_.empty());
  }

  void builderFailurePassesTheError() {
    BrokenSystemDir broken;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, AddSchedule());
  }

  void repeatedlyRow() {
    frame_->TimerRepeatedly_Afegir("poll", "Poll", 0, 0 + 5);
    QCOMPARE(SInt("poll-timer-repeatedly-frequency"), 5);
    QCOMPARE(SStr("poll-timer-repeatedly-descripcio"), std::string("Poll"));
    auto* editor = Find<QTimeEdit>("poll-timer-repeatedly-frequency");
    editor->setTime(QTime(0, 0));
    QCOMPARE(SInt("poll-timer-repeatedly-frequency"), 1);
  }

  void textElement() {
    frame_->API_Field("site-name", "Site", "Main site");
    auto* edit = Find<QLineEdit>("site-name");
    QCOMPARE(edit->text(), QString("Main site"));
    QVERIFY(!SHas("site-name"));  // the default is shown, not written
    QCOMPARE(frame_->panelSettings.front()->height(), 55);
    edit->clear();
    QTest::keyClicks(edit, "Ab");
    QCOMPARE(SStr("site-name"), std::string("Ab"));
    edit->setText("");
    QVERIFY(SHas("site-name"));
    QCOMPARE(SStr("site-name"), std::string());
  }

  void storedTextIsShown() {
    Set("site-name", "North");
    frame_->API_Field("site-name", "Site", "Main site");
    QCOMPARE(Find<QLineEdit>("site-name")->text(), QString("North"));
  }

  void numericElementTakesOnlyDigits() {
    frame_->API_FieldNumeric("port", "Port", "", 4);
    auto* edit = Find<QLineEdit>("port");
    QVERIFY(qobject_cast<TEditNumeric*>(edit) != nullptr);
    QTest::keyClicks(edit, "1a-2.,+3 e");
    QCOMPARE(edit->text(), QString("123"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QString("12"));
    QTest::keyClicks(edit, "3456");
    QCOMPARE(edit->text(), QString("1234"));  // at most 4
    QCOMPARE(SStr("port"), std::string("1234"));
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QString("234"));
  }

  void passwordElementStoresEncoded() {
    Set("svc-password", common::TCrypt::EncodePWDEx("old-pw", kKey, 0, 5));
    frame_->API_BasicAuthenticator("svc", "Service", "", 0, "", "-url", "URL", "-user", "User",
                                   "-password", "Password");
    auto* url = Find<QLineEdit>("svc-url");
    auto* password = Find<QLineEdit>("svc-password");
    QCOMPARE(url->text(), QString("https://"));
    QCOMPARE(password->text(), QString("old-pw"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(frame_->panelSettings.front()->height(), 116);

    password->setText("new-pw");
    QVERIFY(SStr("svc-password") != "new-pw");
    QCOMPARE(common::TCrypt::DecodePWDEx(SStr("svc-password"), kKey), std::string("new-pw"));

    auto* show = Find<QAction>("svc-password-show");
    QVERIFY(show != nullptr);
    show->trigger();
    QCOMPARE(password->echoMode(), QLineEdit::Normal);
    password->setText("shown-pw");  // written encoded while shown too
    QCOMPARE(common::TCrypt::DecodePWDEx(SStr("svc-password"), kKey), std::string("shown-pw"));
    show->trigger();
    QCOMPARE(password->echoMode(), QLineEdit::Password);
  }

  void choiceElement() {
    Set("svc-api-type", "Beta");
    frame_->API_BasicAuthenticator("svc", "Service", "Alpha;Beta;Gamma", 30, "Read me", "-url",
                                   "URL", "-user", "User", "-password", "Password");
    QCOMPARE(frame_->panelSettings.front()->height(), 189);
    auto* combo = Find<QComboBox>("svc-api-type");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->currentText(), QString("Beta"));
    combo->setCurrentIndex(2);
    QCOMPARE(SStr("svc-api-type"), std::string("Gamma"));
    // The elements below the choice moved down.
    QCOMPARE(Find<QLineEdit>("svc-url")->y(), 40 + 43);
  }

  void choiceWithoutMatchSelectsNothing() {
    Set("svc-api-type", "beta");  // exact match only
    frame_->API_BasicAuthenticator("svc", "Service", "Alpha;Beta", 0, "", "-url", "URL", "-user",
                                   "User", "-password", "Password");
    QCOMPARE(Find<QComboBox>("svc-api-type")->currentIndex(), -1);
    QCOMPARE(SStr("svc-api-type"), std::string("beta"));
  }

  void checkBoxElement() {
    frame_->API_FieldBool("verbose", "Log", "Verbose log", true);
    auto* box = Find<QCheckBox>("verbose");
    QVERIFY(box->isChecked());
    QCOMPARE(box->text(), QString("Verbose log"));
    QVERIFY(common::TAPIRegistry::GetBool(common::ConfigKeyName, "verbose"));
    QVERIFY(SHas("verbose"));
    box->setChecked(false);
    QCOMPARE(SInt("verbose"), 0);
    QVERIFY(!common::TAPIRegistry::GetBool(common::ConfigKeyName, "verbose"));
  }

  void storedCheckBoxIsShown() {
    common::TAPIRegistry::SetBool(common::ConfigKeyName, "verbose", false);
    frame_->API_FieldBool("verbose", "Log", "Verbose log", true);
    QVERIFY(!Find<QCheckBox>("verbose")->isChecked());
  }

  void pathElement() {
    kivra_test::TempDir dir;
    const std::string def = dir.str() + "/exports/new";
    frame_->API_OpenDialogField("export-dir", "Export", def,
                                TOpenDialog_File_or_Directory::OD_Directory);
    auto* button = Find<QPushButton>("export-dir");
    QCOMPARE(button->text().toStdString(), def);
    QVERIFY(std::filesystem::is_directory(def));
    QCOMPARE(SStr("export-dir"), def);
    QCOMPARE(button->height(), 38);

    std::optional<std::string> offered;
    TFAppConfig::SetPathDialog([&](TOpenDialog_File_or_Directory kind, const std::string& current) {
      offered = current;
      return kind == TOpenDialog_File_or_Directory::OD_Directory ? dir.str() : std::string();
    });
    button->click();
    QCOMPARE(offered.value_or(""), def);
    QCOMPARE(button->text().toStdString(), dir.str());
    QCOMPARE(SStr("export-dir"), dir.str());

    TFAppConfig::SetPathDialog([](TOpenDialog_File_or_Directory, const std::string&) {
      return std::string();  // cancelled
    });
    button->click();
    QCOMPARE(SStr("export-dir"), dir.str());
    TFAppConfig::SetPathDialog({});
  }

  void fileDefaultCreatesOnlyItsFolder() {
    kivra_test::TempDir dir;
    const std::string def = dir.str() + "/in/list.txt";
    frame_->API_OpenDialogField("list-file", "List", def, TOpenDialog_File_or_Directory::OD_File);
    QVERIFY(std::filesystem::is_directory(dir.path() / "in"));
    QVERIFY(!std::filesystem::exists(def));
    QCOMPARE(SStr("list-file"), def);
  }

  void xdataRow() {
    TFAppConfig::SetLocalAddressSource([] { return std::vector<std::string>{"127.0.0.9"}; });
    frame_->XData_Afegir("xd", "XData", "/data", 15, false);
    TFAppConfig::SetLocalAddressSource({});
    QCOMPARE(Find<QLineEdit>("xd-xdata-ip")->text(), QString("127.0.0.9"));
    QCOMPARE(Find<QLineEdit>("xd-xdata-port")->text(), QString("2001"));
    QCOMPARE(SStr("xd-xdata-descripcio"), std::string("XData"));
    QCOMPARE(SStr("xd-xdata-url"), std::string("/data"));
    QCOMPARE(SInt("xd-xdata-control-interval-seg"), 15);

    frame_->XData_Afegir("db", "DB", "/q", "mysql", "site", 3306, 20);
    QCOMPARE(Find<QLineEdit>("db-xdata-database-user")->text(), QString("root"));
    QCOMPARE(SStr("db-xdata-database-type"), std::string("mysql"));
    QCOMPARE(SInt("db-xdata-database-port"), 3306);
    QCOMPARE(frame_->panelSettings.size(), 2);
  }

  void multiIPPortTabs() {
    Set("srv-api-ip-1", "127.0.0.1");
    Set("srv-api-port-1", "81");
    Set("srv-api-ip-2", "127.0.0.2");
    Set("srv-api-ip-4", "127.0.0.4");  // after a gap: not an entry
    QTabWidget* tc = frame_->API_Multi_IPPort("srv", "Servers", "A;B");
    QCOMPARE(tc->count(), 4);
    QCOMPARE(tc->tabText(2), QString("+"));
    QCOMPARE(tc->tabText(3), QString("-"));
    QCOMPARE(tc->property("TagString").toString(), QString("srv"));
    QVERIFY(frame_->panelSettings.isEmpty());
    QVERIFY(frame_->LB_components->widget()->isAncestorOf(tc));
    QCOMPARE(Find<QLineEdit>("srv-api-port-1")->text(), QString("81"));
    QVERIFY(Find<QComboBox>("srv-api-type-2") != nullptr);

    tc->setCurrentIndex(2);  // "+"
    QCOMPARE(tc->count(), 5);
    QCOMPARE(tc->currentIndex(), 2);
    QCOMPARE(tc->tabText(3), QString("+"));
    auto* ip3 = Find<QLineEdit>("srv-api-ip-3");
    QVERIFY(ip3 != nullptr);
    ip3->setText("127.0.0.3");
    QCOMPARE(SStr("srv-api-ip-3"), std::string("127.0.0.3"));

    tc->setCurrentIndex(4);  // "-"
    QCOMPARE(tc->count(), 4);
    QCOMPARE(tc->currentIndex(), 0);
    QCOMPARE(SStr("srv-api-ip-3"), std::string());
    QCOMPARE(SStr("srv-api-ip-2"), std::string("127.0.0.2"));
  }

  void failedTabAddIsReported() {
    QTabWidget* tc = frame_->API_Multi_IPPort("srv", "Servers", "");
    {
      BrokenSystemDir broken;
      tc->setCurrentIndex(1);  // "+"
    }
    QCOMPARE(messages_.size(), size_t(1));
    QVERIFY2(messages_.front().contains("Error opening"), qPrintable(messages_.front()));
    QCOMPARE(tc->count(), 3);
    QCOMPARE(tc->currentIndex(), 0);
  }

  void multiOAuth2AlwaysHasOneEntry() {
    QTabWidget* tc = frame_->API_Multi_OAuth2("auth", "Auth", "");
    QCOMPARE(tc->count(), 3);
    QCOMPARE(Find<QLineEdit>("auth-api-url-1")->text(), QString("https://"));
    QCOMPARE(Find<QLineEdit>("auth-api-oauth2-client-secret-1")->echoMode(), QLineEdit::Password);
  }
};

QTEST_MAIN(SettingsRowsTest)
#include "settings_rows_test.moc"
