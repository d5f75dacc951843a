// The main form: start-up, closing, the switch between the pages and the
// application page's conversion rules, Wiegand formats and event types.

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <string>
#include <vector>

#include "main_fixture.h"

using main_test::Program;

namespace {

QStringList RowNames(QScrollArea* box) {
  QStringList names;
  for (QWidget* w : box->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    names << w->objectName();
  }
  return names;
}

QRadioButton* Radio(Program& p, int id) {
  return p.Find<QRadioButton>("wiegand_format_" + QString::number(id));
}

// A radio button takes clicks on its mark and caption, not on the blank beyond.
void ClickRadio(QRadioButton* radio) {
  QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
}

void TypeAndConfirm(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { Q_INIT_RESOURCE(resources); }

  void startUpShowsTheConfigurationPage() {
    Program p(false);
    QVERIFY(p.Start());
    TFMain& f = p.form();
    QCOMPARE(f.TC->currentWidget(), f.TI_config);
    QCOMPARE(f.L_aplicacio_header->text(), QString());
    QCOMPARE(f.TC_Cameras->height(), 369);
    QCOMPARE(f.windowTitle(), QString("Orvane Service - Biostar2 (V.2.1.0)"));
    QVERIFY(std::filesystem::exists(p.work_dir() / "DDBB.db"));
    // The schedule row exists from the start.
    QCOMPARE(Program::GetInt("refresh-whitelist-timer-periodically-repetitions"), 30);
    QCOMPARE(Program::Get("refresh-whitelist-timer-periodically-descripcio"),
             std::string("Refresh Camera's Whitelist"));
    QVERIFY(!f.FAppConfig->Btn_AccesAplicacio->isEnabled());
    QVERIFY(p.messages.texts.isEmpty());
  }

  void firstStartOnAnEmptySystem() {
    Program p(false);
    QVERIFY(p.Start());
    TFAppConfig& c = *p.form().FAppConfig;
    QVERIFY(c.RB_https->isChecked());
    QCOMPARE(c.E_kivra_api_ip->text(), QString("127.0.0.1"));
    QCOMPARE(c.E_kivra_api_port->text(), QString("443"));
    QCOMPARE(c.L_kivra_api_header->text(), QString("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
    QVERIFY(c.P_kivra_api->isVisible());
    for (QWidget* hidden :
         {static_cast<QWidget*>(c.P_service), static_cast<QWidget*>(c.LB_components),
          static_cast<QWidget*>(c.P_AccesAplicacio)}) {
      QVERIFY(!hidden->isVisible());
    }
    QCOMPARE(Program::GetInt("refresh-whitelist-timer-periodically-start-time"), 0);
    QCOMPARE(Program::GetInt("refresh-whitelist-timer-periodically-repetitions"), 30);
    for (const char* name : {"kivra-api-protocol", "kivra-api-ip", "kivra-api-port",
                             "kivra-api-url", "kivra-userid", "kivra-password"}) {
      QVERIFY2(!Program::Exists(name), name);
    }
    // The API panel keeps to the top of the page while it is alone there.
    QCOMPARE(c.P_kivra_api->y(), 0);
  }

  void storedCredentialsOpenTheGateGreen() {
    Program p;
    Program::Set("kivra-api-ip", "");
    Program::Set("kivra-api-port", "");
    Program::Set("kivra-api-url", "http://127.0.0.1:" + p.biostar.port_text() + "/api/");
    QVERIFY(p.Start());
    TFAppConfig& c = *p.form().FAppConfig;
    QCOMPARE(Program::Get("kivra-api-port"), p.biostar.port_text());
    QCOMPARE(c.L_kivra_api_header->text(), QString("BIOSTAR2 API COMMUNICATION"));
    QCOMPARE(c.E_kivra_password->text(), QString());
    QVERIFY(c.Btn_AccesAplicacio->isEnabled());
    QCOMPARE(Program::Get("kivra-api-ip"), std::string("127.0.0.1"));
    QCOMPARE(
        common::TCrypt::DecodePWDEx(Program::Get("kivra-password"), common::TCrypt::SecurityKey()),
        std::string("Adm1n-pw"));
    // The application page logs in again with what the gate used.
    p.OpenApplicationPage();
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    QCOMPARE(p.form().TC->currentWidget(), p.form().TI_aplicacio);
  }

  void aDatabaseThatCannotBeReadKeepsTheConfigurationPage() {
    Program p;
    QVERIFY(p.Start());
    common::dmDDBB->desconnectar();
    p.OpenApplicationPage();
    QCOMPARE(p.messages.texts.size(), 1);
    QVERIFY(!p.messages.texts[0].isEmpty());
    QCOMPARE(p.form().TC->currentWidget(), p.form().TI_config);
  }

  void aStoreThatCannotBeWrittenEndsTheProgram() {
    Program p(false);
    // A system folder below a plain file can never be created, not even by root.
    const auto blocker = p.work_dir() / "blocker";
    kivra_test::WriteFile(blocker, "x");
    const QByteArray previous = qgetenv("KIVRA_SYSTEM_DIR");
    qputenv("KIVRA_SYSTEM_DIR", QByteArray::fromStdString((blocker / "system").string()));
    const bool started = p.Start();
    qputenv("KIVRA_SYSTEM_DIR", previous);
    QVERIFY(!started);
    QCOMPARE(p.messages.texts,
             QStringList{"\"Orvane Service - Biostar2\" must be executed as Administrator !"});
  }

  void closingWritesListHeightAndGeometry() {
    Program p(false);
    QVERIFY(p.Start());
    QVERIFY(!Program::Exists("SB_WiegandFormats.Height"));
    p.Close();
    QCOMPARE(Program::GetInt("SB_WiegandFormats.Height"), 84);
    for (const char* name : {"Left", "Top", "Width", "Height", "WindowState"}) {
      QVERIFY2(Program::Exists(name), name);
    }
  }

  // Written off the window's thread, a change made just before closing is still stored.
  void aChangeMadeJustBeforeClosingIsStored() {
    Program p;
    QVERIFY(p.Start());
    auto* repeat = p.Find<QTimeEdit>("refresh-whitelist-timer-periodically-repetitions");
    repeat->setTime(QTime(1, 5));
    p.Close();
    QCOMPARE(Program::GetInt("refresh-whitelist-timer-periodically-repetitions"), 65);
  }

  void wiegandListHeightSurvivesARestart() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    // The stored height is the list's inside; its frame comes on top.
    QCOMPARE(p.form().SB_WiegandFormats->viewport()->height(), 84);
    // Room to move the splitter without the page scrolling.
    p.form().resize(474, 900);
    QCoreApplication::processEvents();
    QList<int> sizes = p.form().Splitter1->sizes();
    const int total = sizes[0] + sizes[1];
    const int frame = 2 * p.form().SB_WiegandFormats->frameWidth();
    p.form().Splitter1->setSizes({5 + 120 + frame, total - 125 - frame});
    QCoreApplication::processEvents();
    QCOMPARE(p.form().SB_WiegandFormats->viewport()->height(), 120);
    p.Close();
    QCOMPARE(Program::GetInt("SB_WiegandFormats.Height"), 120);

    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QCOMPARE(p.form().SB_WiegandFormats->viewport()->height(), 120);
  }

  void aStoredListHeightOutsideItsBoundsIsClamped_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("shown");
    QTest::newRow("negative") << -5 << 20;
    QTest::newRow("below the splitter's minimum") << 3 << 20;
    QTest::newRow("huge") << 2000000000 << 10000;
  }

  void aStoredListHeightOutsideItsBoundsIsClamped() {
    QFETCH(int, stored);
    QFETCH(int, shown);
    Program p;
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "SB_WiegandFormats.Height", stored);
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QCOMPARE(p.form().SB_WiegandFormats->viewport()->height(), shown);
  }

  void firstApplicationPage() {
    Program p;
    QVERIFY(p.Start());
    TFMain& f = p.form();
    QVERIFY(f.FAppConfig->Btn_AccesAplicacio->isEnabled());
    p.OpenApplicationPage();
    QCOMPARE(f.TC->currentWidget(), f.TI_aplicacio);
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));

    // An empty camera table gets one default camera, shown before the plus tab.
    QCOMPARE(f.TC_Cameras->count(), 2);
    QCOMPARE(f.TC_Cameras->widget(0)->objectName(), QString("camera_1"));
    QCOMPARE(f.TC_Cameras->widget(1), f.TI_Camera_Add);
    QCOMPARE(f.TC_Cameras->currentIndex(), 0);
    QCOMPARE(f.TC_Cameras->tabText(0), QString(" 1"));

    // One empty conversion row, written only once the user edits it.
    QCOMPARE(RowNames(f.SB_IdHeaderConversion), QStringList{"IdHeaderRow_1"});
    QCOMPARE(p.Find<QLineEdit>("IdHeader_1")->text(), QString());
    QCOMPARE(p.Find<QLineEdit>("IdConversionNum_1")->text(), QString("0"));
    QVERIFY(!Program::Exists("IdHeader_1"));
    QVERIFY(!Program::Exists("IdConversionNum_1"));

    // Event types filtered by name; the default codes checked and written.
    QCOMPARE(RowNames(f.SB_EventTypes),
             (QStringList{"event_type_8192", "event_type_8448", "event_type_8704",
                          "event_type_9216", "event_type_10496"}));
    for (const char* code : {"8192", "8704", "9216", "10496"}) {
      auto* row = p.Find<QWidget>(QString("event_type_") + code);
      QVERIFY(row->findChild<QCheckBox*>()->isChecked());
      QCOMPARE(Program::GetInt(std::string("event_type_") + code), 1);
    }
    auto* other = p.Find<QWidget>("event_type_8448");
    QVERIFY(!other->findChild<QCheckBox*>()->isChecked());
    QVERIFY(!Program::Exists("event_type_8448"));
    QCOMPARE(other->findChild<QLabel*>()->text(), QString("ENROLL_FAIL"));
    QCOMPARE(other->findChild<QLineEdit*>()->text(), QString("8448"));
    QVERIFY(other->findChild<QLineEdit*>()->isReadOnly());

    // "None" and the simulator's two formats; a missing choice becomes 1.
    QCOMPARE(RowNames(f.SB_WiegandFormats),
             (QStringList{"wiegand_format_-1", "wiegand_format_0", "wiegand_format_1"}));
    QCOMPARE(Radio(p, -1)->text(), QString("None"));
    QCOMPARE(Radio(p, 1)->text(), QString("HID 37 bit-H10302"));
    QVERIFY(Radio(p, 1)->isChecked());
    QCOMPARE(Program::GetInt("wiegand_format"), 1);
    // At its design height the list shows four formats whole.
    const auto* rows = f.SB_WiegandFormats->widget()->layout();
    QVERIFY(rows->contentsMargins().top() + 4 * Radio(p, 1)->height() + 3 * rows->spacing() <=
            f.SB_WiegandFormats->viewport()->height());
    QVERIFY(f.SB_WiegandFormats->viewport()->rect().contains(
        Radio(p, 1)->geometry().translated(f.SB_WiegandFormats->widget()->pos())));
  }

  void openingTwiceShowsEachRowOnce() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QTest::mouseClick(p.form().imgConfig, Qt::LeftButton);
    QCOMPARE(p.form().TC->currentWidget(), p.form().TI_config);
    QVERIFY(p.form().FAppConfig->P_kivra_api->isVisible());
    QVERIFY(!p.form().FAppConfig->P_AccesAplicacio->isVisible());
    p.OpenApplicationPage();
    QCOMPARE(p.form().TC_Cameras->count(), 2);
    QCOMPARE(RowNames(p.form().SB_IdHeaderConversion).size(), 1);
    QCOMPARE(RowNames(p.form().SB_EventTypes).size(), 5);
    QCOMPARE(RowNames(p.form().SB_WiegandFormats).size(), 3);
    QCOMPARE(p.form().findChildren<QLineEdit*>("IdHeader_1").size(), 1);
    QCOMPARE(p.form().findChildren<QLineEdit*>("comm_ip1").size(), 1);
  }

  void conversionRowsFollowTheRegistry() {
    Program p;
    for (int n = 1; n <= 3; ++n) {
      Program::Set("IdHeader_" + std::to_string(n), "H" + std::to_string(n));
      Program::Set("IdConversionNum_" + std::to_string(n), std::to_string(10 + n));
    }
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    TFMain& f = p.form();
    QCOMPARE(RowNames(f.SB_IdHeaderConversion),
             (QStringList{"IdHeaderRow_1", "IdHeaderRow_2", "IdHeaderRow_3"}));
    QCOMPARE(p.Find<QLineEdit>("IdHeader_2")->text(), QString("H2"));
    QCOMPARE(p.Find<QLineEdit>("IdConversionNum_3")->text(), QString("13"));
    for (int n = 1; n <= 3; ++n) {
      const bool last = n == 3;
      QCOMPARE(p.Find<QToolButton>("IdAddButton_" + QString::number(n))->isEnabled(), last);
      QCOMPARE(p.Find<QToolButton>("IdDeleteButton_" + QString::number(n))->isEnabled(), last);
    }

    // The user typed into the row and deletes it straight away: nothing of it stays stored.
    QLineEdit* header3 = p.Find<QLineEdit>("IdHeader_3");
    p.form().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&p.form()));
    header3->setFocus();
    QVERIFY(header3->hasFocus());
    QTest::keyClicks(header3, "X");
    QTest::mouseClick(p.Find<QToolButton>("IdDeleteButton_3"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY(!Program::Exists("IdHeader_3"));
    QVERIFY(!Program::Exists("IdConversionNum_3"));
    QVERIFY(p.Find<QLineEdit>("IdHeader_3") == nullptr);
    QVERIFY(p.Find<QToolButton>("IdAddButton_2")->isEnabled());
    QVERIFY(p.Find<QToolButton>("IdDeleteButton_2")->isEnabled());

    p.OpenApplicationPage();
    QCOMPARE(RowNames(f.SB_IdHeaderConversion), (QStringList{"IdHeaderRow_1", "IdHeaderRow_2"}));
    QVERIFY(p.messages.texts.isEmpty());
  }

  void addingAndEditingARule() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    TypeAndConfirm(p.Find<QLineEdit>("IdHeader_1"), "AB");
    QCOMPARE(Program::Get("IdHeader_1"), std::string("AB"));
    // The row is stored whole: the number it shows is stored with the header.
    QCOMPARE(Program::Get("IdConversionNum_1"), std::string("0"));

    // Only digits, at most two of them.
    TypeAndConfirm(p.Find<QLineEdit>("IdConversionNum_1"), "a7-.b45");
    QCOMPARE(p.Find<QLineEdit>("IdConversionNum_1")->text(), QString("74"));
    QCOMPARE(Program::Get("IdConversionNum_1"), std::string("74"));

    QTest::mouseClick(p.Find<QToolButton>("IdAddButton_1"), Qt::LeftButton);
    QVERIFY(!p.Find<QToolButton>("IdAddButton_1")->isEnabled());
    QVERIFY(p.Find<QToolButton>("IdAddButton_2")->isEnabled());
    QVERIFY(!Program::Exists("IdHeader_2"));
    TypeAndConfirm(p.Find<QLineEdit>("IdHeader_2"), "CD");
    TypeAndConfirm(p.Find<QLineEdit>("IdConversionNum_2"), "9");
    QCOMPARE(Program::Get("IdHeader_2"), std::string("CD"));
    QCOMPARE(Program::Get("IdConversionNum_2"), std::string("9"));

    // Row 1 can be emptied but not removed.
    QTest::mouseClick(p.Find<QToolButton>("IdDeleteButton_2"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QTest::mouseClick(p.Find<QToolButton>("IdDeleteButton_1"), Qt::LeftButton);
    QVERIFY(p.Find<QLineEdit>("IdHeader_1") != nullptr);
    QCOMPARE(Program::Get("IdHeader_1"), std::string());
    QVERIFY(Program::Exists("IdHeader_1"));
    QCOMPARE(Program::Get("IdConversionNum_1"), std::string("0"));
  }

  // Rules the service cannot use are shown, marked, and can be deleted where they stand.
  void brokenRulesAreShownMarkedAndRemovable() {
    Program p;
    Program::Set("IdHeader_1", "A");
    Program::Set("IdConversionNum_1", "1");
    Program::Set("IdHeader_2", "B");
    Program::Set("IdConversionNum_2", "");
    Program::Set("IdHeader_3", "C");
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "IdConversionNum_3", 7);  // not a text
    Program::Set("IdHeader_4", "D");
    Program::Set("IdConversionNum_4", "4");
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    TFMain& f = p.form();
    QCOMPARE(RowNames(f.SB_IdHeaderConversion),
             (QStringList{"IdHeaderRow_1", "IdHeaderRow_2", "IdHeaderRow_3", "IdHeaderRow_4"}));
    const QStringList broken = {"2", "3"};
    for (const QString n : {"1", "2", "3", "4"}) {
      const bool marked = broken.contains(n);
      QCOMPARE(p.Find<QWidget>("IdHeaderRow_" + n)->property("broken").toBool(), marked);
      QCOMPARE(p.Find<QToolButton>("IdDeleteButton_" + n)->isEnabled(), marked || n == "4");
      QCOMPARE(p.Find<QToolButton>("IdAddButton_" + n)->isEnabled(), n == "4");
    }
    QLabel* note = f.ListNote(f.SB_IdHeaderConversion);
    QVERIFY2(note->text().contains("Rule 2 is not used: it has no number"),
             qPrintable(note->text()));
    QVERIFY(note->text().contains("Rule 3"));
    QVERIFY(!note->isHidden());

    // Deleting rule 2 moves the rules after it up one place.
    QTest::mouseClick(p.Find<QToolButton>("IdDeleteButton_2"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(Program::Get("IdHeader_2"), std::string("C"));
    QCOMPARE(Program::Get("IdHeader_3"), std::string("D"));
    QCOMPARE(Program::Get("IdConversionNum_3"), std::string("4"));
    QVERIFY(!Program::Exists("IdHeader_4"));
    QVERIFY(!Program::Exists("IdConversionNum_4"));
    // Rule 3 (now 2) is fixed by typing its number: then it is stored whole.
    QVERIFY(p.Find<QWidget>("IdHeaderRow_2")->property("broken").toBool());
    QLineEdit* number = p.Find<QLineEdit>("IdConversionNum_2");
    number->clear();
    TypeAndConfirm(number, "5");
    QCOMPARE(Program::Get("IdConversionNum_2"), std::string("5"));
    QVERIFY(!p.Find<QWidget>("IdHeaderRow_2")->property("broken").toBool());
    QVERIFY(note->isHidden());

    p.OpenApplicationPage();
    QCOMPARE(RowNames(f.SB_IdHeaderConversion),
             (QStringList{"IdHeaderRow_1", "IdHeaderRow_2", "IdHeaderRow_3"}));
    QCOMPARE(p.Find<QLineEdit>("IdConversionNum_2")->text(), QString("5"));
    // The rest of the page is built as ever.
    QCOMPARE(RowNames(f.SB_EventTypes).size(), 5);
    QVERIFY(p.messages.texts.isEmpty());
  }

  // A new rule typed and left survives a new login and page build.
  void aNewRuleSurvivesLeavingTheBoxAndANewLogin() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    TypeAndConfirm(p.Find<QLineEdit>("IdHeader_1"), "A1");
    QTest::mouseClick(p.form().imgConfig, Qt::LeftButton);
    TFAppConfig* frame = p.form().FAppConfig;
    frame->E_kivra_password->setText("Adm1n-pw");
    QTest::mouseClick(frame->btn_try_api_login, Qt::LeftButton);
    QVERIFY(p.WaitIdle());
    QVERIFY(frame->Btn_AccesAplicacio->isEnabled());
    p.OpenApplicationPage();
    QCOMPARE(p.Find<QLineEdit>("IdHeader_1")->text(), QString("A1"));
    QCOMPARE(p.Find<QLineEdit>("IdConversionNum_1")->text(), QString("0"));
    QVERIFY(!p.Find<QWidget>("IdHeaderRow_1")->property("broken").toBool());
    QVERIFY(p.Find<QToolButton>("IdAddButton_1")->isEnabled());
    QVERIFY(p.messages.texts.isEmpty());
  }

  void anEmptiedHeaderHidesTheRulesAfterIt() {
    Program p;
    Program::Set("IdHeader_1", "A");
    Program::Set("IdConversionNum_1", "1");
    Program::Set("IdHeader_2", "");
    Program::Set("IdHeader_3", "C");
    Program::Set("IdConversionNum_3", "3");
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QCOMPARE(RowNames(p.form().SB_IdHeaderConversion), QStringList{"IdHeaderRow_1"});
    QCOMPARE(Program::Get("IdHeader_3"), std::string("C"));
  }

  void wiegandChoiceIsWrittenAtOnce() {
    Program p;
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 0);
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QVERIFY(Radio(p, 0)->isChecked());
    ClickRadio(Radio(p, 1));
    QCOMPARE(Program::GetInt("wiegand_format"), 1);
    ClickRadio(Radio(p, -1));
    QCOMPARE(Program::GetInt("wiegand_format"), -1);
    QVERIFY(Radio(p, -1)->isChecked());
    QVERIFY(!Radio(p, 1)->isChecked());
  }

  void anUnknownWiegandIdChecksNothing() {
    Program p;
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 5);
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    for (int id : {-1, 0, 1}) QVERIFY(!Radio(p, id)->isChecked());
    QCOMPARE(Program::GetInt("wiegand_format"), 5);
  }

  void eventTypeChecksAreWrittenAtOnce() {
    Program p;
    common::TAPIRegistry::SetBool(common::ConfigKeyName, "event_type_8192", false);
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    auto* stored_off = p.Find<QWidget>("event_type_8192")->findChild<QCheckBox*>();
    QVERIFY(!stored_off->isChecked());
    QCOMPARE(Program::GetInt("event_type_8192"), 0);
    QTest::mouseClick(stored_off, Qt::LeftButton);
    QCOMPARE(Program::GetInt("event_type_8192"), 1);
    auto* other = p.Find<QWidget>("event_type_8448")->findChild<QCheckBox*>();
    QTest::mouseClick(other, Qt::LeftButton);
    QCOMPARE(Program::GetInt("event_type_8448"), 1);
    QTest::mouseClick(other, Qt::LeftButton);
    QCOMPARE(Program::GetInt("event_type_8448"), 0);
  }

  void anUnreachableServerStillShowsThePage() {
    auto p = std::make_unique<Program>();
    QVERIFY(p->Start());
    // The server goes away after the login at start-up.
    p->biostar.process().Stop();
    p->OpenApplicationPage();
    const QStringList& texts = p->messages.texts;
    QCOMPARE(texts.size(), 3);
    QVERIFY2(texts[0].startsWith("ERROR Kivra-API Logout/Login:") &&
                 texts[0].size() > QString("ERROR Kivra-API Logout/Login:").size(),
             qPrintable(texts[0]));
    QVERIFY2(texts[1].startsWith("ERROR getEventTypesList:"), qPrintable(texts[1]));
    QVERIFY2(texts[2].startsWith("ERROR getWiegandFormats:"), qPrintable(texts[2]));
    QCOMPARE(p->form().TC->currentWidget(), p->form().TI_aplicacio);
    QCOMPARE(RowNames(p->form().SB_EventTypes), QStringList());
    // "None" is there whatever Biostar2 does.
    QCOMPARE(RowNames(p->form().SB_WiegandFormats), QStringList{"wiegand_format_-1"});
    QCOMPARE(p->form().TC_Cameras->count(), 2);
  }

  void aRefusedWiegandListKeepsNone() {
    Program p;
    QVERIFY(p.Start());
    kivra_test::BiostarFault fault;
    fault.status = 200;
    fault.body = R"({"WiegandFormatCollection":{"rows":[{"id":"x7","name":"Broken"}]},)"
                 R"("Response":{"code":"0","message":"Success"}})";
    fault.path_contains = "wiegand_formats";
    p.biostar.InjectFault(fault);
    p.OpenApplicationPage();
    QCOMPARE(p.messages.texts,
             QStringList{"ERROR getWiegandFormats:'x7' is not a valid integer value"});
    QCOMPARE(RowNames(p.form().SB_WiegandFormats), QStringList{"wiegand_format_-1"});
  }

  // Biostar2 slow to give the lists: the page shows at once and the window answers.
  void aSlowServerDoesNotHoldTheWindow() {
    Program p;
    QVERIFY(p.Start());
    kivra_test::BiostarFault fault;
    fault.delay_ms = 3000;
    fault.path_contains = "event_types";
    p.biostar.InjectFault(fault);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(p.form().FAppConfig->Btn_AccesAplicacio, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(p.form().TC_Cameras->count() == 2, 1000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(p.form().TC->currentWidget(), p.form().TI_aplicacio);
    QVERIFY(p.Find<QWidget>("SB_EventTypes_loading") != nullptr);
    QVERIFY(p.Find<QRadioButton>("wiegand_format_-1") != nullptr);  // "None" at once
    // A click while Biostar2 is asked is answered then, not after.
    QTest::mouseClick(p.form().imgConfig, Qt::LeftButton);
    QCOMPARE(p.form().TC->currentWidget(), p.form().TI_config);
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(p.form().Busy());
    QVERIFY(p.WaitIdle());
    QVERIFY2(clock.elapsed() >= 3000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    QCOMPARE(RowNames(p.form().SB_EventTypes).size(), 5);
    QCOMPARE(p.Find<QWidget>("SB_EventTypes_loading"), nullptr);
  }

  // A page opened again while the first build still waits shows each row once.
  void aSecondBuildDropsTheFirstOnesLists() {
    Program p;
    QVERIFY(p.Start());
    kivra_test::BiostarFault fault;
    fault.delay_ms = 1000;
    fault.path_contains = "event_types";
    p.biostar.InjectFault(fault);
    QTest::mouseClick(p.form().FAppConfig->Btn_AccesAplicacio, Qt::LeftButton);
    QTest::mouseClick(p.form().imgConfig, Qt::LeftButton);
    p.OpenApplicationPage();
    QCOMPARE(RowNames(p.form().SB_EventTypes).size(), 5);
    QCOMPARE(RowNames(p.form().SB_WiegandFormats).size(), 3);
    QCOMPARE(p.form().TC_Cameras->count(), 2);
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
  }
};

QTEST_MAIN(MainFormTest)
#include "main_form_test.moc"
