// The settings program by keyboard, as a screen reader user meets it: Tab
// reaches every control, each under a name a screen reader announces; labels
// are tied to their fields, captions carry mnemonics, and Return and Space
// press the button that has the focus.

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>
#include <vector>

#include "main_fixture.h"
#include "settings/ServicePanel.h"

using main_test::Program;

namespace {

QString AccessibleName(QWidget* w) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  return face != nullptr ? face->text(QAccessible::Name) : QString();
}

struct Stop {
  QWidget* widget;
  QString name;
};

// Tab from the focus until it comes back: every stop on the way.
std::vector<Stop> WalkByTab(QWidget& window) {
  std::vector<Stop> stops;
  QWidget* first = QApplication::focusWidget();
  if (first == nullptr) return stops;
  for (int i = 0; i < 300; ++i) {
    QWidget* now = QApplication::focusWidget();
    if (now == nullptr) break;
    stops.push_back({now, AccessibleName(now)});
    QTest::keyClick(now, Qt::Key_Tab);
    if (QApplication::focusWidget() == first) break;
  }
  (void)window;
  return stops;
}

QSet<QString> Names(const std::vector<Stop>& stops) {
  QSet<QString> names;
  for (const Stop& s : stops) names << s.name;
  return names;
}

// Every stop is shown, enabled and named; what was expected is among them.
void CheckWalk(const std::vector<Stop>& stops, const QStringList& expected) {
  QVERIFY(stops.size() > 3);
  for (const Stop& s : stops) {
    QVERIFY2(s.widget->isVisible() && s.widget->isEnabled(), qPrintable(s.widget->objectName()));
    QVERIFY2(!s.name.trimmed().isEmpty(),
             qPrintable("no accessible name: " + s.widget->objectName() + " (" +
                        s.widget->metaObject()->className() + ")"));
  }
  const QSet<QString> names = Names(stops);
  for (const QString& name : expected) {
    QVERIFY2(names.contains(name), qPrintable("not reached by Tab: " + name + "\nreached: " +
                                              QStringList(names.values()).join(" | ")));
  }
}

// Every caption with a mnemonic leads to a field.
void CheckMnemonics(QWidget& root) {
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (!label->isVisible() || !label->text().contains('&')) continue;
    QVERIFY2(label->buddy() != nullptr, qPrintable(label->text()));
  }
}

void Activate(Program& p) {
  p.form().activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&p.form()));
}

}  // namespace

class KeyboardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { Q_INIT_RESOURCE(resources); }

  void theGateByTab() {
    Program p(false);
    QVERIFY(p.Start());
    Activate(p);
    // The first focus is the field to type into, where it can be seen.
    QCOMPARE(QApplication::focusWidget(), p.form().FAppConfig->E_kivra_userid);
    CheckWalk(WalkByTab(p.form()),
              {"Protocol HTTPS", "Biostar2 IP", "Biostar2 port", "User Id.", "Password",
               "Show or hide the password", "Try Biostar2 local API Login "});
    CheckMnemonics(p.form());
  }

  void theConfigurationAndTheApplicationPageByTab() {
    Program p;
    QVERIFY(p.Start());
    Activate(p);
    TFAppConfig* frame = p.form().FAppConfig;
    // Alt+U and Alt+W lead to the user id and the password, Return logs in.
    QCOMPARE(QApplication::focusWidget(), frame->E_kivra_password);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), frame->E_kivra_userid);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), frame->E_kivra_password);
    QTest::keyClicks(frame->E_kivra_password, "Adm1n-pw");
    QTest::keyClick(frame->E_kivra_password, Qt::Key_Return);
    QVERIFY(p.WaitIdle());
    QTRY_VERIFY(frame->P_service->isVisible() && !frame->P_service->Reading());
    CheckWalk(WalkByTab(p.form()),
              {"Password", "Start Time (hh:mm)", "Repeat each", "Create", ">> Orvane Service >>"});
    CheckMnemonics(p.form());

    // Alt+O opens the application page.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
    // A mnemonic presses its button as a click shows it, a moment later.
    QTRY_COMPARE(p.form().TC->currentWidget(), p.form().TI_aplicacio);
    QVERIFY(p.WaitIdle());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_I, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), p.Find<QWidget>("IdHeader_1"));
    CheckWalk(WalkByTab(p.form()), {"Back to the configuration",
                                    "Camera 1",
                                    "COMM. ip of camera 1",
                                    "REST port of camera 1",
                                    "REST username of camera 1",
                                    "REST password of camera 1",
                                    "Show or hide the password",
                                    "REST test of camera 1",
                                    "FTP port of camera 1",
                                    "FTP username of camera 1",
                                    "FTP password of camera 1",
                                    "FTP filename of camera 1",
                                    "FTP test of camera 1",
                                    "Id. Header of rule 1",
                                    "Conversion number of rule 1",
                                    "Add a rule after rule 1",
                                    "Delete rule 1",
                                    "HID 37 bit-H10302",
                                    "ENROLL_SUCCESS (8192)",
                                    "DELETE_SUCCESS (9216)"});
    CheckMnemonics(p.form());
  }

  // Return and Space press the focused button; the plus tab adds a camera by keyboard too.
  void returnAndSpacePressButtons() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Activate(p);
    TFMain& f = p.form();
    auto* add = p.Find<QToolButton>("IdAddButton_1");
    add->setFocus();
    QTest::keyClick(add, Qt::Key_Return);
    QVERIFY(p.Find<QWidget>("IdHeaderRow_2") != nullptr);
    // The new rule takes the focus, to be typed into.
    QCOMPARE(QApplication::focusWidget(), p.Find<QWidget>("IdHeader_2"));
    auto* del = p.Find<QToolButton>("IdDeleteButton_2");
    del->setFocus();
    QTest::keyClick(del, Qt::Key_Space);
    QCoreApplication::processEvents();
    QVERIFY(p.Find<QWidget>("IdHeaderRow_2") == nullptr);

    const int tabs = f.TC_Cameras->count();
    f.TC_Cameras->setCurrentWidget(f.TI_Camera_Add);
    f.TC_Cameras->tabBar()->setFocus();
    QTest::keyClick(f.TC_Cameras->tabBar(), Qt::Key_Return);
    QVERIFY(p.WaitIdle());
    QCOMPARE(f.TC_Cameras->count(), tabs);  // one camera without an address already: refused
    QVERIFY(!f.L_aplicacio_header->text().isEmpty());

    f.imgConfig->setFocus();
    QTest::keyClick(f.imgConfig, Qt::Key_Space);
    QCOMPARE(f.TC->currentWidget(), f.TI_config);
    QVERIFY(p.messages.texts.isEmpty());
  }
};

QTEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
