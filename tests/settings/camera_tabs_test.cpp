// The camera tabs: adding, editing at every keystroke, deleting, and the FTP
// and REST tests against the camera simulator.

#include <sqlite3.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim.h"
#include "main_fixture.h"
#include "platform/sqlite.h"
#include "proftpd_server.h"

using main_test::Program;

namespace {

using Camera = common::TCameraRecord;

// The table as a second connection sees it, as the service reads it.
std::vector<Camera> Cameras(const Program& p) {
  common::TdmDDBB db;
  db.connectar((p.work_dir() / "DDBB.db").string());
  std::vector<Camera> out;
  for (auto c = db.GetCamera(1); c; c = db.GetCamera(c->id + 1)) out.push_back(*c);
  return out;
}

// Reads the column without decoding it, to show what is really on disk. The column name is joined
// into the statement because SQL cannot bind identifiers, so pass only fixed names; the id is
// bound.
std::string RawColumn(const Program& p, int id, const std::string& column) {
  sqlite3* handle = nullptr;
  if (sqlite3_open((p.work_dir() / "DDBB.db").c_str(), &handle) != SQLITE_OK) return {};
  std::string value;
  {
    // The inner block finalises the statement before sqlite3_close, which would otherwise refuse
    // with SQLITE_BUSY and leave the file open.
    platform::sqlite::Statement q(handle, "select " + column + " from cameras where id=?1;");
    q.Bind(1, static_cast<std::int64_t>(id));
    if (q.Step()) value = q.Text(0);
  }
  sqlite3_close(handle);
  return value;
}

// Input fields are named by field and id without a separator, so camera 1's address is comm_ip1.
// The result is null once that camera's tab is gone.
QLineEdit* Edit(Program& p, const char* field, int id) {
  return p.Find<QLineEdit>(QString(field) + QString::number(id));
}

// Types the text and waits until the table's thread has stored it.
void Retype(Program& p, QLineEdit* edit, const QString& text) {
  // Clears the field with a key press and types the characters one by one, as a user would,
  // because the form stores on keystrokes. setText would not send any.
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
  p.WaitIdle();
}

void ClickAddTab(Program& p) {
  // The plus tab is the last one, so its index is count() - 1 whatever the number of cameras.
  QTabBar* bar = p.form().TC_Cameras->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(bar->count() - 1).center());
  // The new tab comes once the press has been handled and the table has the camera.
  QCoreApplication::processEvents();
  p.WaitIdle();
}

QColor TextColour(QPushButton* b) { return b->palette().color(QPalette::ButtonText); }

// A camera pointed at the simulator.
void PointAt(Program& p, int id, const kivra_test::CameraSim& cam) {
  // Fills in all but the file name, which keeps its default, so FTP tests write
  // WhiteList.txt.TEST. Each field is stored before the next, except an address that another
  // camera already has.
  Retype(p, Edit(p, "comm_ip", id), "127.0.0.1");
  Retype(p, Edit(p, "rest_port", id), QString::fromStdString(cam.http_port_text()));
  Retype(p, Edit(p, "rest_username", id), QString::fromStdString(cam.http_user()));
  Retype(p, Edit(p, "rest_password", id), QString::fromStdString(cam.http_password()));
  Retype(p, Edit(p, "ftp_port", id), QString::fromStdString(cam.ftp_port_text()));
  Retype(p, Edit(p, "ftp_username", id), QString::fromStdString(cam.ftp_user()));
  Retype(p, Edit(p, "ftp_password", id), QString::fromStdString(cam.ftp_password()));
}

// Another program holding DDBB.db locked for a while, from a thread of its own.
class BriefLock {
 public:
  // Returns only after the other thread has run BEGIN EXCLUSIVE, so the caller's next keystroke
  // meets the lock. taken lives in this constructor, so the thread uses it before the wait ends
  // and not afterwards.
  BriefLock(const std::filesystem::path& db, std::chrono::milliseconds hold) {
    std::promise<void> taken;
    std::future<void> ready = taken.get_future();
    thread_ = std::thread([db, hold, &taken] {
      sqlite3* other = nullptr;
      sqlite3_open(db.c_str(), &other);
      sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
      taken.set_value();
      std::this_thread::sleep_for(hold);
      sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    });
    ready.wait();
  }
  // Waits for the thread, so when the scope ends the lock has been released and the other
  // connection closed.
  ~BriefLock() { thread_.join(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  std::thread thread_;
};

// The text colours a TEST button takes after a failed and a successful test.
const QColor kRed(0xFF, 0, 0);
const QColor kGreen(0, 0x80, 0);

}  // namespace

class CameraTabsTest : public QObject {
  Q_OBJECT

 private slots:
  // Resources linked in from a static library are not registered by themselves, since the linker
  // may drop their initialiser. This call forces it and has to run before a form is built.
  void initTestCase() { Q_INIT_RESOURCE(resources); }

  void aNewCameraHasTheDefaults() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    const auto cams = Cameras(p);
    // No tab was clicked: opening the page on an empty table adds the first camera.
    QCOMPARE(cams.size(), std::size_t(1));
    const Camera& c = cams[0];
    QCOMPARE(c.comm_ip, std::string());
    QCOMPARE(c.rest_port, std::string("8808"));
    QCOMPARE(c.rest_username, std::string("admin"));
    QCOMPARE(c.rest_password, TFMain::DefaultRestPassword());
    QCOMPARE(c.ftp_port, std::string("21"));
    QCOMPARE(c.ftp_username, std::string("admin"));
    QCOMPARE(c.ftp_password, TFMain::DefaultFtpPassword());
    QCOMPARE(c.ftp_filename, std::string("WhiteList.txt"));
    // The decoded value matched above, so a different raw text shows that the password is stored
    // encoded.
    QVERIFY(RawColumn(p, 1, "rest_password") != TFMain::DefaultRestPassword());

    // The tab shows what was stored, with prompts and masked passwords.
    QCOMPARE(Edit(p, "rest_port", 1)->text(), QString("8808"));
    QCOMPARE(Edit(p, "comm_ip", 1)->placeholderText(), QString("ip"));
    QCOMPARE(Edit(p, "ftp_filename", 1)->placeholderText(), QString("WhiteList.txt"));
    QCOMPARE(Edit(p, "rest_password", 1)->echoMode(), QLineEdit::Password);
    QCOMPARE(Edit(p, "rest_password", 1)->text(),
             QString::fromStdString(TFMain::DefaultRestPassword()));
    QCOMPARE(p.Find<QLabel>("l_rest_version_1")->text(), QString("(REST Version)"));
    QCOMPARE(p.Find<QPushButton>("b_rest_test_1")->text(), QString("TEST"));
    QCOMPARE(p.form().CameraTabDeleteItem(0)->text(), QString("Delete \"Camera 1\""));
    QVERIFY(p.messages.texts.isEmpty());
  }

  void thePlusTabAddsACameraBeforeIt() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    // Camera 1 needs an address first, since a new camera starts with an empty one and addresses
    // must not repeat.
    Retype(p, Edit(p, "comm_ip", 1), "10.0.0.1");
    ClickAddTab(p);
    QTabWidget* tabs = p.form().TC_Cameras;
    // Two cameras and the plus tab. The new tab goes in before the plus tab, which stays last, and
    // becomes the current one.
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->widget(1)->objectName(), QString("camera_2"));
    QCOMPARE(tabs->widget(2), p.form().TI_Camera_Add);
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(Cameras(p).size(), std::size_t(2));

    // Camera 2 still has the empty address: a third would repeat it.
    ClickAddTab(p);
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(Cameras(p).size(), std::size_t(2));
    QVERIFY(p.messages.texts.isEmpty());
  }

  void everyKeystrokeIsStored() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QLineEdit* port = Edit(p, "rest_port", 1);
    port->setFocus();
    port->selectAll();
    // Emptied first, so the stored text can be followed from its first character.
    QTest::keyClick(port, Qt::Key_Backspace);
    p.WaitIdle();
    std::vector<std::string> seen;
    for (const char* key : {"8", "0", "8", "0"}) {
      QTest::keyClicks(port, key);
      // Waiting after each key matters: keys typed while a write is running are written together,
      // and the steps 8, 80, 808, 8080 would not all be seen.
      p.WaitIdle();
      seen.push_back(Cameras(p)[0].rest_port);
    }
    QCOMPARE(seen, (std::vector<std::string>{"8", "80", "808", "8080"}));
    QCOMPARE(Cameras(p)[0].rest_port, std::string("8080"));
  }

  void aPasswordIsStoredEncoded() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Retype(p, Edit(p, "ftp_password", 1), "n3w-Secret");
    const std::string raw = RawColumn(p, 1, "ftp_password");
    QVERIFY(raw.find("n3w-Secret") == std::string::npos);
    QCOMPARE(common::TCrypt::DecodePWDEx(raw, common::TCrypt::SecurityKey()),
             std::string("n3w-Secret"));

    QAction* show = p.form().findChild<QAction*>("ftp_password1_show");
    QVERIFY(show != nullptr);
    show->trigger();
    QCOMPARE(Edit(p, "ftp_password", 1)->echoMode(), QLineEdit::Normal);
    show->trigger();
    QCOMPARE(Edit(p, "ftp_password", 1)->echoMode(), QLineEdit::Password);

    p.OpenApplicationPage();
    QCOMPARE(Edit(p, "ftp_password", 1)->text(), QString("n3w-Secret"));
    QVERIFY(p.messages.texts.isEmpty());
  }

  // Typing passes through another camera's address (…1 on the way to …10):
  // marked beside the field, no message box, stored once unique.
  void aRepeatedAddressIsMarkedAndStoredOnceUnique() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Retype(p, Edit(p, "comm_ip", 1), "127.0.0.1");
    ClickAddTab(p);
    Retype(p, Edit(p, "comm_ip", 2), "127.0.0.1");
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    // What is stored is an earlier text (keystrokes typed meanwhile are written as one).
    const std::string stored = Cameras(p)[1].comm_ip;
    // With a write per key the last unique text is "127.0.0."; if keys were written together it
    // may be shorter, even empty. Any beginning of the address passes except the full one, which
    // belongs to camera 1.
    QVERIFY2(stored != "127.0.0.1" && std::string("127.0.0.1").starts_with(stored), stored.c_str());
    QCOMPARE(Edit(p, "comm_ip", 2)->text(), QString("127.0.0.1"));
    QCOMPARE(p.form().CameraFieldNote(2, "comm_ip")->text(),
             QString("Not stored yet: another camera has this address"));
    // One more digit makes the address unique, so the text shown is stored whole and the note goes
    // away without further action.
    QTest::keyClicks(Edit(p, "comm_ip", 2), "0");
    p.WaitIdle();
    QCOMPARE(Cameras(p)[1].comm_ip, std::string("127.0.0.10"));
    QVERIFY(p.form().CameraFieldNote(2, "comm_ip")->text().isEmpty());
  }

  void deletingCameras() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Retype(p, Edit(p, "comm_ip", 1), "10.0.0.1");
    ClickAddTab(p);
    QTabWidget* tabs = p.form().TC_Cameras;
    QCOMPARE(tabs->count(), 3);

    // Tab positions count from 0 and camera ids from 1, so position 1 is camera 2. The action is
    // triggered directly, without opening the menu.
    p.form().CameraTabDeleteItem(1)->trigger();

    p.WaitIdle();
    QCoreApplication::processEvents();
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(Edit(p, "comm_ip", 2) == nullptr);
    QCOMPARE(Cameras(p).size(), std::size_t(1));

    // The only camera goes: the plus tab stays, and the next build adds a camera with a new id.
    p.form().CameraTabDeleteItem(0)->trigger();
    p.WaitIdle();
    QCoreApplication::processEvents();
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->widget(0), p.form().TI_Camera_Add);
    QCOMPARE(Cameras(p).size(), std::size_t(0));
    p.OpenApplicationPage();
    QCOMPARE(tabs->count(), 2);
    // Ids 1 and 2 have been used and are not given out again, although the table is empty by now.
    QCOMPARE(tabs->widget(0)->objectName(), QString("camera_3"));
    QVERIFY(p.messages.texts.isEmpty());
  }

  void theTabMenuOpensOnARightClick() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    QTabBar* bar = p.form().TC_Cameras->tabBar();
    // What the window system delivers for a right click on the first tab.
    const QPoint at = bar->tabRect(0).center();
    // Sent straight to the tab bar, as a simulated mouse click does not produce the context menu
    // event a window system would add. It carries the place both within the bar and on the screen.
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, bar->mapToGlobal(at));
    QCoreApplication::sendEvent(bar, &click);
    auto* menu = qobject_cast<QMenu*>(p.form().CameraTabDeleteItem(0)->parent());
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(menu->actions().first()->text(), QString("Delete \"Camera 1\""));
    menu->hide();
    // The plus tab has no menu.
    const QPoint plus = bar->tabRect(1).center();
    // With one camera, position 1 is the plus tab, which cannot be deleted.
    QContextMenuEvent on_plus(QContextMenuEvent::Mouse, plus, bar->mapToGlobal(plus));
    QCoreApplication::sendEvent(bar, &on_plus);
    QCoreApplication::processEvents();
    QVERIFY(QApplication::activePopupWidget() == nullptr);
  }

  void ftpTestWritesTheTestFile() {
    Program p;
    kivra_test::CameraSim cam;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    // One second early, to leave room for the time stamp in the file, which has whole seconds
    // only.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    auto* button = p.Find<QPushButton>("b_ftp_test_1");
    QTest::mouseClick(button, Qt::LeftButton);
    p.WaitIdle();
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    QCOMPARE(TextColour(button), kGreen);

    const std::string bytes = cam.UploadedFile("WhiteList.txt.TEST");
    // Drops a byte order mark if the file begins with one, so the pattern sees only the text.
    const QString text = QString::fromStdString(bytes).remove(QChar(0xFEFF));
    // The file must hold exactly one time stamp ended by a carriage return and a line feed.
    static const QRegularExpression line("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\r\n$");
    const auto match = line.match(text);
    QVERIFY2(match.hasMatch(), bytes.c_str());
    const QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss");
    // Milliseconds are cut off for a fair comparison: 10:00:04.700 becomes 10:00:04.000, so a
    // stamp of 10:00:04 is not taken as earlier than the click.
    QVERIFY(stamp >= before.addMSecs(-before.time().msec()));
    QVERIFY(stamp <= QDateTime::currentDateTime());
    // The real whitelist is left alone.
    QCOMPARE(cam.Uploads(), std::vector<std::string>{"WhiteList.txt.TEST"});
  }

  void ftpTestFailureIsShown() {
    Program p;
    kivra_test::CameraSim cam;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    // Refused only once the fields are filled in, so the sole difference from the successful test
    // is the server's answer.
    cam.SetRefuseFtpLogin(true);
    auto* button = p.Find<QPushButton>("b_ftp_test_1");
    QTest::mouseClick(button, Qt::LeftButton);
    p.WaitIdle();
    QCOMPARE(p.messages.texts.size(), 1);
    // The prefix is 18 characters long, so a longer text means that a reason follows it.
    QVERIFY2(
        p.messages.texts[0].startsWith("\"FTP TEST\" ERROR: ") && p.messages.texts[0].size() > 18,
        qPrintable(p.messages.texts[0]));
    QCOMPARE(TextColour(button), kRed);
  }

  void restTestShowsTheVersion() {
    Program p;
    kivra_test::CameraSim cam;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    auto* button = p.Find<QPushButton>("b_rest_test_1");
    QTest::mouseClick(button, Qt::LeftButton);
    p.WaitIdle();
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    QCOMPARE(p.Find<QLabel>("l_rest_version_1")->text(),
             QString("CameraSim V.1.4.2 / REST: V.2.0.7"));
    QCOMPARE(TextColour(button), kGreen);
    // One click makes one request: no retry, and no earlier call while the fields were being
    // typed.
    QCOMPARE(cam.Calls().get_version, 1);
  }

  void anIpv6CameraIsStoredOneWayAndBothTestsReachIt() {
    Program p;
    kivra_test::CameraSim::Options on_ipv6;
    on_ipv6.host = "::1";
    kivra_test::CameraSim cam(on_ipv6);
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    // Brackets are accepted in the field and kept there, but the table gets the bare ::1, so one
    // address has a single stored form. Both tests then have to reach the camera from the
    // bracketed text.
    Retype(p, Edit(p, "comm_ip", 1), "[::1]");
    QCOMPARE(Cameras(p)[0].comm_ip, std::string("::1"));
    QCOMPARE(Edit(p, "comm_ip", 1)->text(), QString("[::1]"));
    auto* rest = p.Find<QPushButton>("b_rest_test_1");
    QTest::mouseClick(rest, Qt::LeftButton);
    p.WaitIdle();
    auto* ftp = p.Find<QPushButton>("b_ftp_test_1");
    QTest::mouseClick(ftp, Qt::LeftButton);
    p.WaitIdle();
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    QCOMPARE(p.Find<QLabel>("l_rest_version_1")->text(),
             QString("CameraSim V.1.4.2 / REST: V.2.0.7"));
    QCOMPARE(cam.Uploads(), std::vector<std::string>{"WhiteList.txt.TEST"});
  }

  // ProFTPD, with the camera's folder read-only: the message is the server's own.
  void ftpTestShowsTheServersRefusal() {
    // Unavailable gives the reason why this server cannot run here, or an empty text if it can.
    // The test is then skipped, not failed.
    if (!kivra_test::ProFtpd::Unavailable().empty()) {
      QSKIP(kivra_test::ProFtpd::Unavailable().c_str());
    }
    kivra_test::ProFtpd server;
    server.SetReadOnly(true);
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Retype(p, Edit(p, "comm_ip", 1), "127.0.0.1");
    Retype(p, Edit(p, "ftp_port", 1), QString::fromStdString(server.port_text()));
    Retype(p, Edit(p, "ftp_username", 1), QString::fromStdString(server.user()));
    Retype(p, Edit(p, "ftp_password", 1), QString::fromStdString(server.password()));
    auto* button = p.Find<QPushButton>("b_ftp_test_1");
    QTest::mouseClick(button, Qt::LeftButton);
    p.WaitIdle();
    // The exact text is compared, to show that the server's reply, code 550 included, passes
    // through unchanged.
    QCOMPARE(p.messages.texts,
             QStringList{"\"FTP TEST\" ERROR: 550 WhiteList.txt.TEST: Permission denied"});
    QCOMPARE(TextColour(button), kRed);
  }

  void restTestFailures_data() {
    // In these rows 0 or an empty text means that the setting is left as PointAt or the simulator
    // made it, so each row changes one thing. An expected text that ends in a colon and a space is
    // only a prefix.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wrong password") << 0 << QString() << "wrong"
                                    << "\"REST TEST\" ERROR: HTTPProtocolError:401";
    QTest::newRow("server error") << 500 << QString() << QString()
                                  << "\"REST TEST\" ERROR: HTTPProtocolError:500";
    QTest::newRow("not JSON") << 0 << "<html>hello</html>" << QString() << "\"REST TEST\" ERROR: ";
    // Valid JSON, but rest lacks minor and revision. That must be reported as an error and not
    // shown as a version with made-up numbers.
    QTest::newRow("member missing")
        << 0 << R"({"unit":{"name":"X","major":1,"minor":2,"revision":3},"rest":{"major":1}})"
        << QString() << "\"REST TEST\" ERROR: ";
  }

  void restTestFailures() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    Program p;
    kivra_test::CameraSim cam;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    if (!password.isEmpty()) Retype(p, Edit(p, "rest_password", 1), password);
    if (status != 0) cam.SetHttpStatus(status);
    if (!body.isEmpty()) cam.SetVersionBody(body.toStdString());
    auto* button = p.Find<QPushButton>("b_rest_test_1");
    QTest::mouseClick(button, Qt::LeftButton);
    p.WaitIdle();
    QCOMPARE(p.messages.texts.size(), 1);
    // Parser messages are not fixed text, so those rows only require some reason after the prefix;
    // the HTTP status rows are compared in full.
    if (expected.endsWith(": ")) {
      QVERIFY2(
          p.messages.texts[0].startsWith(expected) && p.messages.texts[0].size() > expected.size(),
          qPrintable(p.messages.texts[0]));
    } else {
      QCOMPARE(p.messages.texts[0], expected);
    }
    QCOMPARE(TextColour(button), kRed);
    // The label keeps its initial text, so a failed test does not look as if it had found a
    // version.
    QCOMPARE(p.Find<QLabel>("l_rest_version_1")->text(), QString("(REST Version)"));
  }

  void restTestUsesTheAddressShownNotTheStoredOne() {
    Program p;
    kivra_test::CameraSim cam;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    ClickAddTab(p);
    PointAt(p, 2, cam);  // its address repeats camera 1's: that keystroke is not stored
    QVERIFY(p.messages.texts.isEmpty());
    QVERIFY(Cameras(p)[1].comm_ip != "127.0.0.1");
    QTest::mouseClick(p.Find<QPushButton>("b_rest_test_2"), Qt::LeftButton);
    p.WaitIdle();
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));
    QCOMPARE(p.Find<QLabel>("l_rest_version_2")->text(),
             QString("CameraSim V.1.4.2 / REST: V.2.0.7"));
  }

  void aCameraThatNeverAnswersIsGivenUpOn() {
    Program p;
    kivra_test::CameraSim cam;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    PointAt(p, 1, cam);
    // A minute of silence, so it is the form's own time-out that has to end the test.
    cam.SetHttpDelayMs(60000);
    auto* button = p.Find<QPushButton>("b_rest_test_1");
    QTest::mouseClick(button, Qt::LeftButton);
    p.WaitIdle();
    QCOMPARE(p.messages.texts.size(), 1);
    QVERIFY2(p.messages.texts[0].startsWith("\"REST TEST\" ERROR: ") &&
                 p.messages.texts[0].contains("timed out", Qt::CaseInsensitive),
             qPrintable(p.messages.texts[0]));
    QCOMPARE(TextColour(button), kRed);
    cam.SetHttpDelayMs(0);
  }

  void anUnreachableCameraIsReported() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    // A port nobody listens on.
    Retype(p, Edit(p, "comm_ip", 1), "127.0.0.1");
    Retype(p, Edit(p, "rest_port", 1), "1");
    QTest::mouseClick(p.Find<QPushButton>("b_rest_test_1"), Qt::LeftButton);
    p.WaitIdle();
    QCOMPARE(p.messages.texts.size(), 1);
    QVERIFY2(p.messages.texts[0].startsWith("\"REST TEST\" ERROR: "),
             qPrintable(p.messages.texts[0]));
  }

  // Another program holds DDBB.db locked: typing stays answered, and once the
  // lock's wait is over the field shows what is stored, with the reason.
  void aLockedDatabaseKeepsTheWindowAndSaysWhy() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    Retype(p, Edit(p, "rest_username", 1), "cam");
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open((p.work_dir() / "DDBB.db").c_str(), &other), SQLITE_OK);
    // Held by this connection until the ROLLBACK further down, so the form's writes cannot get
    // through, however long they wait.
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    QLineEdit* edit = Edit(p, "rest_username", 1);
    QElapsedTimer clock;
    clock.start();
    QTest::keyClicks(edit, "era");
    // Every keystroke reached the field, none waited for the lock.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(edit->text(), QString("camera"));
    // Still busy after the keys were handled: the write is waiting on its own thread and not in
    // the window's.
    QVERIFY(p.form().Busy());
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    // The timer fires only while the window's event loop runs, so its ticks measure whether the
    // window kept answering during the wait.
    ticker.start(100);
    // The checks that follow need at least 5000 ms of waiting and half of the possible ticks:
    // after 5200 ms that is 5200 / 100 / 2 = 26 of 52.
    QVERIFY(p.WaitIdle());
    // The window kept answering all through the wait.
    QVERIFY2(clock.elapsed() >= 5000 && ticks >= clock.elapsed() / 100 / 2,
             qPrintable(QString("%1 ms, %2 ticks").arg(clock.elapsed()).arg(ticks)));
    // The field goes back to the last stored text, so it does not show "camera" while the table
    // holds "cam".
    QCOMPARE(edit->text(), QString("cam"));
    QCOMPARE(p.form().CameraFieldNote(1, "rest_username")->text(),
             QString("Not stored: the database is locked by another program"));
    QVERIFY2(p.messages.texts.isEmpty(), qPrintable(p.messages.texts.join("\n")));

    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Typed after the restored "cam", which gives "cam2". This also shows that the form writes
    // again once the lock is gone.
    QTest::keyClicks(edit, "2");
    p.WaitIdle();
    QCOMPARE(Cameras(p)[0].rest_username, std::string("cam2"));
    QVERIFY(p.form().CameraFieldNote(1, "rest_username")->text().isEmpty());
  }

  // Another window (kivra-setup, a second machine's copy) deleted the camera.
  void anEditToADeletedCameraSaysSo() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    {
      common::TdmDDBB other;
      other.connectar((p.work_dir() / "DDBB.db").string());
      QVERIFY(other.DeleteCamera(1));
    }
    QLineEdit* edit = Edit(p, "ftp_port", 1);
    QTest::keyClicks(edit, "1");
    p.WaitIdle();
    QCOMPARE(edit->text(), QString("21"));
    QCOMPARE(p.form().CameraFieldNote(1, "ftp_port")->text(),
             QString("Not stored: this camera was deleted in another window"));
    QVERIFY(Cameras(p).empty());
    QVERIFY(p.messages.texts.isEmpty());
  }

  // The plus tab says why it adds nothing.
  void thePlusTabSaysWhyItAddsNothing() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    // Camera 1 has no address yet, so this click must add nothing: the count stays at 2, one
    // camera and the plus tab, and the header explains why.
    ClickAddTab(p);
    QCOMPARE(p.form().TC_Cameras->count(), 2);
    QCOMPARE(p.form().L_aplicacio_header->text(),
             QString("No camera added: camera 1 has no address yet; give it one first."));
    Retype(p, Edit(p, "comm_ip", 1), "10.0.0.1");
    ClickAddTab(p);
    QCOMPARE(p.form().TC_Cameras->count(), 3);
    // The explanation has to go once a camera could be added.
    QVERIFY(p.form().L_aplicacio_header->text().isEmpty());
  }

  // Keystrokes typed while a write waits are written afterwards, also when the
  // page is opened again or the window closed meanwhile.
  void keystrokesTypedDuringAWaitAreNotLost() {
    Program p;
    QVERIFY(p.Start());
    p.OpenApplicationPage();
    {
      // 1.5 seconds is well below the five seconds or more that a write waits for the lock, so the
      // pending write succeeds once the lock is released.
      BriefLock lock(p.work_dir() / "DDBB.db", std::chrono::milliseconds(1500));
      QTest::keyClicks(Edit(p, "rest_username", 1), "abc");
      // Leaves the page while the typed letters are still unwritten; opening it again must show
      // them and not the older text from the table.
      QTest::mouseClick(p.form().imgConfig, Qt::LeftButton);
      p.OpenApplicationPage();
    }
    // The default admin with abc added at its end, first in the rebuilt field and then in the
    // table.
    QCOMPARE(Edit(p, "rest_username", 1)->text(), QString("adminabc"));
    QCOMPARE(Cameras(p)[0].rest_username, std::string("adminabc"));
    {
      BriefLock lock(p.work_dir() / "DDBB.db", std::chrono::milliseconds(1500));
      QTest::keyClicks(Edit(p, "ftp_filename", 1), "xyz");
      // Closing during the wait must finish the pending write first, or xyz would be lost with the
      // window.
      p.Close();
    }
    QCOMPARE(Cameras(p)[0].ftp_filename, std::string("WhiteList.txtxyz"));
  }
};

QTEST_MAIN(CameraTabsTest)
#include "camera_tabs_test.moc"
