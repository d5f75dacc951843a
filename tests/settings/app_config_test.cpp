/*
 * Drives the settings frame through its widgets, against a simulated Biostar2 server on loopback,
 * and checks both what it shows and what it stores. Each test starts with an empty system folder,
 * a new host widget and a new frame; it may seed stored values first, then starts the frame, waits
 * for the login that runs on another thread and compares panels, colours, requests and registry
 * values. Seeding has to come before the start, because that is when the stored values are read.
 * The later tests cover window geometry, the lock on the settings rows while the service runs, and
 * a store that cannot be opened.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimeEdit>
#include <QtTest>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"
#include "child_process.h"
#include "common/Crypt.h"
#include "platform/service_manager.h"
#include "registry_helpers.h"
#include "settings/AppConfig.h"
#include "settings/LoginFailure.h"
#include "settings/Messages.h"
#include "temp_dir.h"
#include "tls_server.h"

using namespace settings_test;

namespace {

// What the service decodes with: the key the build names.
const std::string& kKey = common::TCrypt::SecurityKey();
// The values a successful login writes. Tests of failed logins walk this list to prove that none
// of them appeared.
const std::vector<std::string> kApiValues = {"kivra-api-protocol", "kivra-api-ip",
                                             "kivra-api-port",     "kivra-api-url",
                                             "kivra-userid",       "kivra-password"};

// The one account the simulated server knows, so "admin" with "Pw-9xq" is the pair that logs in
// and other passwords are refused.
const char* kSeed = R"({"logins": [{"login_id": "admin", "password": "Pw-9xq", "user_id": "1"}]})";

void Set(const std::string& name, const std::string& value) {
  common::TAPIRegistry::SetString(common::ConfigKeyName, name, value);
}

// A loopback port that nobody listens on: taken from the system, then let go.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system choose a free port; getsockname then tells
  // which one. As listen is never called and the socket is closed, a connection to that port is
  // refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Counts login attempts only, so that other requests the client makes to the simulator do not
// disturb the expected numbers.
int LoginRequests(const kivra_test::BiostarSim& sim) {
  int n = 0;
  for (const auto& r : sim.Requests()) {
    if (r.method == "POST" && r.path.find("login") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

class AppConfigTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kivra_test::ScopedSystemDir> system_dir_;
  // Reset in cleanup before the system folder goes. The frame is built on this widget and is not
  // deleted separately, so frame_ must not be used after the reset.
  std::unique_ptr<QWidget> host_;
  TFAppConfig* frame_ = nullptr;
  // Kept because one test changes the working directory of the whole process; cleanup returns to
  // it.
  const QString start_dir_ = QDir::currentPath();

  // Never leaves a started service behind.
  static void StopServices() {
    // Runs from cleanup, also after tests that installed no service, so an error from the manager
    // ends the sweep quietly instead of failing the test.
    try {
      platform::ServiceManager manager;
      for (const auto& entry : manager.EnumServices()) {
        const pid_t pid = entry.status.pid;
        // kill with zero or a negative pid would signal a whole process group, and the test's own
        // pid would end the run.
        if (pid <= 0 || pid == getpid()) continue;
        kill(pid, SIGTERM);
        // Signal 0 delivers nothing and fails once the process is gone. A service that outlives
        // SIGTERM by ten seconds is killed outright.
        if (!kivra_test::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10))) {
          kill(pid, SIGKILL);
        }
      }
    } catch (const std::exception&) {
    }
  }

  // Inicialitzar returns at once; the automatic login ends on its own thread.
  bool Start(bool gate = true) {
    // The last two numbers are the default width and height: with no stored geometry the host ends
    // up 474 by 614.
    frame_->Inicialitzar(host_.get(), gate, 474, 614);
    WaitLogin();
    return frame_->ApiState() == 1;
  }
  // Keeps the event loop turning while it waits, so results from the login thread can reach the
  // widgets. After 60 seconds it gives up without an error, and the caller's own checks then fail
  // instead of the run hanging.
  void WaitLogin() {
    QElapsedTimer clock;
    clock.start();
    while (frame_->LoginInProgress() && clock.elapsed() < 60000) QTest::qWait(5);
  }
  QColor HeaderColour() const {
    return frame_->L_kivra_api_header->palette().color(QPalette::WindowText);
  }
  // Stores what an automatic login needs. kivra-api-url is left out, so a test can take its
  // presence as proof that the frame wrote it. The password goes in encoded because the frame
  // decodes what it finds.
  void StoreCredentials(const kivra_test::BiostarSim& sim, const std::string& password) {
    Set("kivra-api-protocol", "http");
    Set("kivra-api-ip", "127.0.0.1");
    Set("kivra-api-port", sim.port_text());
    Set("kivra-userid", "admin");
    Set("kivra-password", common::TCrypt::EncodePWDEx(password, kKey, 0, 5));
  }
  // Uses isHidden, which reads the widget's own flag; isVisible would also depend on the host
  // being shown. A QVERIFY that fails here returns from this helper only: the failure is recorded,
  // but the calling test runs on.
  void CheckGateOnly() {
    QVERIFY(!frame_->P_kivra_api->isHidden());
    QVERIFY(frame_->P_service->isHidden());
    QVERIFY(frame_->LB_components->isHidden());
    QVERIFY(frame_->P_AccesAplicacio->isHidden());
  }
  void CheckUnavailable() {
    QCOMPARE(frame_->L_kivra_api_header->text(),
             QString("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
    // Opaque red, as alpha, red, green, blue; an open gate is 0xFF008000, green.
    QCOMPARE(HeaderColour(), QColor::fromRgba(0xFFFF0000));
    QCOMPARE(frame_->ApiState(), 0);
    QVERIFY(!frame_->Btn_AccesAplicacio->isEnabled());
  }

 private slots:
  void initTestCase() { InitSettingsIdentity(); }

  void init() {
    system_dir_ = std::make_unique<kivra_test::ScopedSystemDir>();
    TFAppConfig::SetLocalAddressSource([] { return std::vector<std::string>{}; });
    host_ = std::make_unique<QWidget>();
    frame_ = new TFAppConfig(host_.get());
  }

  // The order matters: services are stopped while the test's system folder still exists, and the
  // host goes before that folder. The address source is static and would carry over into the next
  // test, so it is set back to the system's own.
  void cleanup() {
    StopServices();
    QDir::setCurrent(start_dir_);
    host_.reset();
    TFAppConfig::SetLocalAddressSource({});
    system_dir_.reset();
  }

  void firstStartOnEmptySystemFolder() {
    QVERIFY(!Start());
    QVERIFY(frame_->RB_https->isChecked());
    QCOMPARE(frame_->E_kivra_api_ip->text(), QString("127.0.0.1"));
    QCOMPARE(frame_->E_kivra_api_port->text(), QString("443"));
    QVERIFY(frame_->E_kivra_userid->text().isEmpty());
    QVERIFY(frame_->E_kivra_password->text().isEmpty());
    CheckUnavailable();
    CheckGateOnly();
    for (const auto& name : kApiValues) QVERIFY2(!HasValue(name), name.c_str());
    QCOMPARE(host_->windowTitle(), QString("Orvane Service - Biostar2 (V.2.1.0)"));
    QCOMPARE(frame_->Btn_AccesAplicacio->text(), QString(">> &Orvane Service >>"));
    QCOMPARE(host_->size(), QSize(474, 614));

    // Closing stores the geometry even though no login succeeded, and leaves gAPI null.
    frame_->Tancar(host_.get());
    QCOMPARE(Int("WindowState"), 0);
    QCOMPARE(Int("Width"), host_->frameGeometry().width());
    QCOMPARE(Int("Height"), host_->frameGeometry().height());
    QVERIFY(HasValue("Left") && HasValue("Top"));
    QVERIFY(frame_->gAPI == nullptr);
  }

  void firstStartTakesTheFirstLocalAddress() {
    // Two addresses, to show that the first is taken and not the last.
    TFAppConfig::SetLocalAddressSource([] {
      return std::vector<std::string>{"127.0.0.2", "127.0.0.3"};
    });
    Start();
    QCOMPARE(frame_->E_kivra_api_ip->text(), QString("127.0.0.2"));
  }

  void systemLocalAddressIsDottedIPv4() {
    TFAppConfig::SetLocalAddressSource({});
    const std::string address = TFAppConfig::AdrecaIPLocal();
    in_addr parsed{};
    QVERIFY2(inet_pton(AF_INET, address.c_str(), &parsed) == 1, address.c_str());
    const auto all = TFAppConfig::SystemLocalAddresses();
    QCOMPARE(address, all.empty() ? std::string("127.0.0.1") : all.front());
  }

  void storedCredentialsOpenTheGateGreen() {
    kivra_test::BiostarSim sim(kSeed);
    StoreCredentials(sim, "Pw-9xq");
    // Deliberately out of date: the login must use the protocol, address and port stored beside
    // it, and then replace this value with a URL built from them.
    Set("kivra-api-url", "http://stale:1/api/");

    QVERIFY(Start());
    QCOMPARE(frame_->L_kivra_api_header->text(), QString("BIOSTAR2 API COMMUNICATION"));
    QCOMPARE(HeaderColour(), QColor::fromRgba(0xFF008000));
    QCOMPARE(frame_->ApiState(), 1);
    // The stored password is used for the login but never put in the box, which is why a later
    // click sends an empty one.
    QVERIFY(frame_->E_kivra_password->text().isEmpty());
    QVERIFY(frame_->Btn_AccesAplicacio->isEnabled());
    QCOMPARE(frame_->E_kivra_userid->text(), QString("admin"));
    // The six values are rewritten from the panel.
    QCOMPARE(Str("kivra-api-protocol"), std::string("http"));
    QCOMPARE(Str("kivra-api-ip"), std::string("127.0.0.1"));
    QCOMPARE(Str("kivra-api-port"), sim.port_text());
    QCOMPARE(Str("kivra-api-url"), "http://127.0.0.1:" + sim.port_text() + "/api/");
    QCOMPARE(Str("kivra-userid"), std::string("admin"));
    // Compared after decoding, since what counts is that the service can read it back; the next
    // check makes sure it is not stored as plain text.
    QCOMPARE(common::TCrypt::DecodePWDEx(Str("kivra-password"), kKey), std::string("Pw-9xq"));
    QVERIFY(Str("kivra-password") != "Pw-9xq");
    QCOMPARE(frame_->gAPI->url, "http://127.0.0.1:" + sim.port_text() + "/api/");
    // The host shows the gate after a successful start.
    frame_->VisualitzarSettings(true, false);
    CheckGateOnly();

    // Trying again without typing sends the now empty password: refused.
    const std::string stored_password = Str("kivra-password");
    // Drops the automatic login from the record, so the count below is for the click alone.
    sim.ClearRequests();
    frame_->btn_try_api_login->click();
    WaitLogin();
    QCOMPARE(LoginRequests(sim), 1);
    QVERIFY(sim.Requests().front().body.find("\"password\":\"\"") != std::string::npos);
    CheckUnavailable();
    CheckGateOnly();
    // The refused attempt with an empty password must not overwrite the good one, or the next
    // automatic login would fail.
    QCOMPARE(Str("kivra-password"), stored_password);
  }

  void typedLoginOpensTheFrame() {
    kivra_test::BiostarSim sim(kSeed);
    // The store is empty, so the success below can only come from what is typed.
    QVERIFY(!Start());
    frame_->RB_http->setChecked(true);
    frame_->E_kivra_api_ip->setText("127.0.0.1");
    frame_->E_kivra_api_port->setText(QString::fromStdString(sim.port_text()));
    frame_->E_kivra_userid->setText("admin");
    frame_->E_kivra_password->setText("Pw-9xq");
    frame_->btn_try_api_login->click();
    WaitLogin();

    QCOMPARE(frame_->ApiState(), 1);
    QCOMPARE(HeaderColour(), QColor::fromRgba(0xFF008000));
    // After a login by the button the frame opens its other panels itself; the test makes no call
    // to VisualitzarSettings before these checks.
    QVERIFY(!frame_->P_kivra_api->isHidden());
    QVERIFY(!frame_->P_service->isHidden());
    QVERIFY(!frame_->LB_components->isHidden());
    QVERIFY(!frame_->P_AccesAplicacio->isHidden());
    QVERIFY(frame_->Btn_AccesAplicacio->isEnabled());
    QCOMPARE(frame_->E_kivra_password->text(), QString("Pw-9xq"));
    QCOMPARE(common::TCrypt::DecodePWDEx(Str("kivra-password"), kKey), std::string("Pw-9xq"));

    // The configuration icon returns to the gate; the typed password stays.
    frame_->VisualitzarSettings(true, false);
    CheckGateOnly();
    QCOMPARE(frame_->E_kivra_password->text(), QString("Pw-9xq"));
    QVERIFY(frame_->Btn_AccesAplicacio->isEnabled());
  }

  void failedLoginWritesNothing() {
    kivra_test::BiostarSim sim(kSeed);
    StoreCredentials(sim, "wrong");
    const std::string stored_password = Str("kivra-password");
    QVERIFY(!Start());
    CheckUnavailable();
    QCOMPARE(Str("kivra-password"), stored_password);
    // StoreCredentials did not write this value, so finding it would mean that the failed login
    // had stored something.
    QVERIFY(!HasValue("kivra-api-url"));
  }

  void unencodablePasswordIsAFailedLogin() {
    // Biostar2 takes it, but the obfuscation key cannot carry it: nothing is stored.
    kivra_test::BiostarSim sim(
        R"({"logins": [{"login_id": "admin", "password": "p\u20acss", "user_id": "1"}]})");
    QVERIFY(!Start());
    frame_->RB_http->setChecked(true);
    frame_->E_kivra_api_port->setText(QString::fromStdString(sim.port_text()));
    frame_->E_kivra_userid->setText("admin");
    frame_->E_kivra_password->setText(QString::fromUtf8("p\u20acss"));
    frame_->btn_try_api_login->click();
    WaitLogin();
    QCOMPARE(LoginRequests(sim), 1);
    // The server accepted the password, so the failure shown afterwards comes from encoding it,
    // not from the login itself. The state must still be unavailable, with all six values
    // unwritten.
    QCOMPARE(sim.Requests().front().status, 200);
    CheckUnavailable();
    for (const auto& name : kApiValues) QVERIFY2(!HasValue(name), name.c_str());
  }

  // Stores that hold a URL but no separate address or port. ip, port and https are what the panel
  // must show; written_port is what must be found in the store afterwards.
  void addressFromOlderUrl_data() {
    QTest::addColumn<QString>("protocol");  // "-": not stored
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("written_port");  // "-": not written
    QTest::addColumn<bool>("https");
    QTest::newRow("with port 8443") << "-"
                                    << "https://127.0.0.2:8443/api/"
                                    << "127.0.0.2"
                                    << "8443"
                                    << "8443" << true;
    // Scheme and path are matched whatever their case, so this row expects the same as the one
    // before.
    QTest::newRow("capitals") << "-"
                              << "HTTPS://127.0.0.2:8443/API/"
                              << "127.0.0.2"
                              << "8443"
                              << "8443" << true;
    // A port that follows from the protocol alone is shown but not stored: 443 appears in the box
    // and kivra-api-port stays absent.
    QTest::newRow("no port, https") << "-"
                                    << "https://127.0.0.2/api/"
                                    << "127.0.0.2"
                                    << "443"
                                    << "-" << true;
    // The stored protocol decides over the URL's scheme, and the default port follows it: http
    // gives 80 although the URL says https.
    QTest::newRow("no port, http stored") << "http"
                                          << "https://127.0.0.2/api/"
                                          << "127.0.0.2"
                                          << "80"
                                          << "-" << false;
    // Made with reg, holding the address only: its scheme is the protocol.
    QTest::newRow("protocol from url when not stored") << "-"
                                                       << "http://127.0.0.2/api/"
                                                       << "127.0.0.2"
                                                       << "80"
                                                       << "-" << false;
    QTest::newRow("stored protocol wins over url") << "https"
                                                   << "http://127.0.0.2/api/"
                                                   << "127.0.0.2"
                                                   << "443"
                                                   << "-" << true;
    // The stored protocol is compared with its case: "HTTP" does not count as http, so https is
    // selected, while the port 8080 still comes from the URL.
    QTest::newRow("protocol in capitals") << "HTTP"
                                          << "http://127.0.0.2:8080/api/"
                                          << "127.0.0.2"
                                          << "8080"
                                          << "8080" << true;
  }

  void addressFromOlderUrl() {
    QFETCH(QString, protocol);
    QFETCH(QString, url);
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, written_port);
    QFETCH(bool, https);
    if (protocol != "-") Set("kivra-api-protocol", protocol.toStdString());
    Set("kivra-api-url", url.toStdString());

    // No user or password is stored, so the login fails and anything written comes from reading
    // the older URL, not from a login.
    QVERIFY(!Start());
    QCOMPARE(frame_->E_kivra_api_ip->text(), ip);
    QCOMPARE(frame_->E_kivra_api_port->text(), port);
    QCOMPARE(frame_->RB_https->isChecked(), https);
    QCOMPARE(frame_->RB_http->isChecked(), !https);
    if (written_port == "-") {
      QVERIFY(!HasValue("kivra-api-port"));
    } else {
      QCOMPARE(QString::fromStdString(Str("kivra-api-port")), written_port);
    }
    // The address taken from the URL is only shown. It is stored after a successful login, as
    // olderUrlThenLoginRewritesAll checks, and until then the URL stays as it was.
    QVERIFY(!HasValue("kivra-api-ip"));
    QCOMPARE(QString::fromStdString(Str("kivra-api-url")), url);
  }

  void olderUrlThenLoginRewritesAll() {
    kivra_test::BiostarSim sim(kSeed);
    // Address and port exist only inside the URL, so the automatic login has to get them from
    // there to reach the simulator.
    Set("kivra-api-protocol", "http");
    Set("kivra-api-url", "http://127.0.0.1:" + sim.port_text() + "/api/");
    Set("kivra-userid", "admin");
    Set("kivra-password", common::TCrypt::EncodePWDEx("Pw-9xq", kKey, 0, 5));
    QVERIFY(Start());
    QCOMPARE(Str("kivra-api-ip"), std::string("127.0.0.1"));
    QCOMPARE(Str("kivra-api-port"), sim.port_text());
    QCOMPARE(Str("kivra-api-protocol"), std::string("http"));
  }

  void storedPortStaysWhateverTheProtocol() {
    Set("kivra-api-protocol", "https");
    Set("kivra-api-ip", "127.0.0.2");
    // Port 80 does not match https, but a stored port is a choice to keep: it must not turn into
    // 443.
    Set("kivra-api-port", "80");
    Start();
    QCOMPARE(frame_->E_kivra_api_port->text(), QString("80"));
    QVERIFY(frame_->RB_https->isChecked());
  }

  void silentServerEndsTheLoginInTime() {
    kivra_test::BiostarSim sim(kSeed);
    StoreCredentials(sim, "Pw-9xq");
    kivra_test::BiostarFault fault;
    // Five seconds longer than the client's own limit, so it has to be that limit which ends the
    // login and not a late answer.
    fault.delay_ms = TFAppConfig::kLoginTotalTimeoutMs + 5000;
    fault.path_contains = "login";
    sim.InjectFault(fault);
    QElapsedTimer clock;
    clock.start();
    // Called directly because Start would wait for the login to end, and the checks below need it
    // still running.
    frame_->Inicialitzar(host_.get(), true, 474, 614);
    // The window is not held by the silent server: it answers at once.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(frame_->LoginInProgress());
    QVERIFY(!frame_->btn_try_api_login->isEnabled());
    QVERIFY(frame_->AIndicator_Login->Spinning() || frame_->AIndicator_Login->isVisibleTo(frame_));
    QVERIFY(!frame_->Btn_AccesAplicacio->isEnabled());  // the gate stays closed meanwhile
    // Lets the event loop run with the login under way, so the click that follows is timed against
    // a request already waiting.
    QTest::qWait(300);
    const qint64 before_click = clock.elapsed();
    // The click is handled before this call returns, so the time it takes shows whether the login
    // blocks the window's thread.
    QTest::mouseClick(frame_->RB_https, Qt::LeftButton);
    QVERIFY(frame_->RB_https->isChecked());
    QVERIFY2(clock.elapsed() - before_click < 500, qPrintable(QString::number(clock.elapsed())));
    // A second try while one is under way starts nothing.
    QTest::keyClick(frame_->E_kivra_password, Qt::Key_Return);
    WaitLogin();
    const qint64 elapsed = clock.elapsed();
    // At least the limit less 500 ms, so the login did not give up early. The upper bound is the
    // limit plus 4000 ms, below the simulator's delay of the limit plus 5000 ms, so a login that
    // waited for the answer would fail it.
    QVERIFY2(elapsed >= TFAppConfig::kLoginTotalTimeoutMs - 500,
             qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < TFAppConfig::kLoginTotalTimeoutMs + 4000,
             qPrintable(QString::number(elapsed)));
    CheckUnavailable();
    QVERIFY2(frame_->L_kivra_api_reason->text().startsWith("No answer from 127.0.0.1:"),
             qPrintable(frame_->L_kivra_api_reason->text()));
  }

  // Against real peers on loopback: the line under the header says why.
  void aFailedLoginSaysWhy_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("closed_port");
    // Only the beginning of the expected line, because the ports of these peers change from run to
    // run and cannot stand in the table.
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused") << "wrong" << false << false << "Biostar2 refused the login";
    QTest::newRow("nothing listening") << "Pw-9xq" << false << true << "Nothing is listening at";
    QTest::newRow("https against http") << "Pw-9xq" << true << false << "The server at 127.0.0.1:";
  }
  void aFailedLoginSaysWhy() {
    QFETCH(QString, password);
    QFETCH(bool, https);
    QFETCH(bool, closed_port);
    QFETCH(QString, reason);
    kivra_test::BiostarSim sim(kSeed);
    // The store is empty, so this first login fails for lack of credentials; the reason checked
    // below must come from the click.
    QVERIFY(!Start());
    (https ? frame_->RB_https : frame_->RB_http)->setChecked(true);
    frame_->E_kivra_api_ip->setText("127.0.0.1");
    frame_->E_kivra_api_port->setText(closed_port ? QString::number(ClosedPort())
                                                  : QString::fromStdString(sim.port_text()));
    frame_->E_kivra_userid->setText("admin");
    frame_->E_kivra_password->setText(password);
    frame_->btn_try_api_login->click();
    WaitLogin();
    CheckUnavailable();
    const QString shown = frame_->L_kivra_api_reason->text();
    QVERIFY2(shown.startsWith(reason), qPrintable(shown));
    // This row's port is known only at run time, so the text after it is checked by its ending.
    if (https) QVERIFY2(shown.endsWith("does not speak HTTPS: choose HTTP"), qPrintable(shown));

    // A login that then succeeds clears it.
    frame_->RB_http->setChecked(true);
    // The simulator's port goes back in for the row that used a closed one. The address and user
    // typed above are still in their boxes.
    frame_->E_kivra_api_port->setText(QString::fromStdString(sim.port_text()));
    frame_->E_kivra_password->setText("Pw-9xq");
    frame_->btn_try_api_login->click();
    WaitLogin();
    QCOMPARE(frame_->ApiState(), 1);
    QVERIFY(frame_->L_kivra_api_reason->text().isEmpty());
  }

  // The client's words for the peers the loopback tests cannot stand up.
  void loginFailureWords_data() {
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");
    // The error text is kept whole after the host and port, so the administrator sees which
    // certificate problem it was.
    QTest::newRow("untrusted certificate")
        << true << "SSL certificate problem: self-signed certificate"
        << "TLS failed with 10.0.0.5:443: SSL certificate problem: self-signed certificate";
    // An empty reply means a possible HTTPS server only because http was chosen; the first field
    // of the row says so.
    QTest::newRow("http against https") << false << "Empty reply from server"
                                        << "The server at 10.0.0.5:443 did not answer in HTTP: "
                                           "it may expect HTTPS";
    QTest::newRow("time-out") << true << "Connection timed out after 5001 milliseconds"
                              << "No answer from 10.0.0.5:443 in time (Connection timed out "
                                 "after 5001 milliseconds)";
    QTest::newRow("refused without words") << true << "Invalid Login"
                                           << "Biostar2 refused the login: wrong user id or "
                                              "password";
    // An error that fits no known case is passed on unchanged after "Login failed: ".
    QTest::newRow("anything else") << true << "Out of memory"
                                   << "Login failed: Out of memory";
  }
  void loginFailureWords() {
    QFETCH(bool, https);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    // Calls the function that words the reason directly, with a fixed host and port, so no frame
    // or peer takes part.
    QCOMPARE(QString::fromStdString(
                 settings::LoginFailureReason({https, "10.0.0.5", "443"}, error.toStdString(), "")),
             reason);
  }

  // A Biostar2 behind a certificate of its own: the gate shows the certificate
  // and, once confirmed, trusts it and logs in.
  void untrustedCertificateIsShownAndTrustedOnConfirmation() {
    kivra_test::BiostarSim sim(kSeed);
    kivra_test::TempDir certs;
    const std::string cert =
        kivra_test::MakeCertificate(certs, "server", "/CN=biostar2-server", "DNS:biostar2");
    // Takes TLS connections with that certificate in front of the simulator's plain port; the
    // frame must therefore be given the front's port.
    kivra_test::TlsFront front(certs, "server", sim.port());
    StoreCredentials(sim, "Pw-9xq");
    // Replaces the http and the simulator's port that StoreCredentials has just written, so these
    // two lines must follow it.
    Set("kivra-api-protocol", "https");
    Set("kivra-api-port", front.port_text());
    // Worked out by a separate helper and not by the frame, so the comparison below is not the
    // frame checked against itself.
    const QString fingerprint = QString::fromStdString(kivra_test::OpensslFingerprint(cert));
    QVERIFY(!fingerprint.isEmpty());

    QStringList shown;
    // The handler captures this by reference: changing it to Yes further down changes the next
    // answer without a new handler.
    QMessageBox::StandardButton answer = QMessageBox::No;
    settings::SetMessageHandler(
        [&](settings::MessageKind kind, const QString& text, QMessageBox::StandardButtons) {
          // Other kinds of message get an answer too, but only confirmations are kept, so the size
          // of shown counts how often trust was asked for.
          if (kind == settings::MessageKind::Confirmation) shown << text;
          return answer;
        });
    QVERIFY(!Start());
    QCOMPARE(shown.size(), 1);
    // The fingerprint whole, in lines of 16 bytes that no box has to cut.
    QVERIFY2(QString(shown[0]).remove('\n').contains("SHA-256: " + fingerprint),
             qPrintable(shown[0]));
    for (const QString& line : shown[0].split('\n')) {
      // Sixteen bytes in hex take 32 digits and 15 colons, 47 characters, and a colon at the break
      // makes 48. Lines with fewer colons are not full fingerprint lines and may be longer.
      if (line.count(':') >= 15) QVERIFY2(line.size() <= 48, qPrintable(line));
    }
    QVERIFY2(shown[0].contains("Subject: CN=biostar2-server"), qPrintable(shown[0]));
    QVERIFY(shown[0].contains("kivra-setup trust-server"));
    CheckUnavailable();
    // Answering No must leave nothing trusted on disk.
    QVERIFY(!std::filesystem::exists(system_dir_->path() / "trusted-server.pem"));

    answer = QMessageBox::Yes;
    // The button sends what the box holds, not the stored password, so it has to be typed.
    frame_->E_kivra_password->setText("Pw-9xq");
    frame_->btn_try_api_login->click();
    WaitLogin();  // refused, the certificate shown and confirmed: a new login follows
    // The first wait can end before the second confirmation has been counted. This one runs the
    // event loop until it has, and the WaitLogin after it covers the new login.
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 10000);
    WaitLogin();
    // The handler refers to shown and answer on this function's stack, so it is taken out before
    // they go.
    settings::SetMessageHandler({});
    QCOMPARE(frame_->ApiState(), 1);
    QCOMPARE(HeaderColour(), QColor::fromRgba(0xFF008000));
    QVERIFY(std::filesystem::exists(system_dir_->path() / "trusted-server.pem"));
    QCOMPARE(LoginRequests(sim), 1);  // only the login after the confirmation reached Biostar2
  }

  // The button has to work on a frame that has only been constructed: Start is never called here,
  // and the login must still succeed and store its values.
  void loginBeforeInicialitzarTriesToo() {
    kivra_test::BiostarSim sim(kSeed);
    frame_->RB_http->setChecked(true);
    frame_->E_kivra_api_port->setText(QString::fromStdString(sim.port_text()));
    frame_->E_kivra_userid->setText("admin");
    frame_->E_kivra_password->setText("Pw-9xq");
    frame_->btn_try_api_login->click();
    WaitLogin();
    QCOMPARE(frame_->ApiState(), 1);
    QCOMPARE(Str("kivra-api-port"), sim.port_text());
  }

  void returnInPasswordBoxLogsIn() {
    kivra_test::BiostarSim sim(kSeed);
    StoreCredentials(sim, "Pw-9xq");
    QVERIFY(Start());
    // Forgets the automatic login made by Start, so the counts below begin at zero.
    sim.ClearRequests();
    // Return logs in from the password box only; here, and while typing, no request may go out.
    QTest::keyClick(frame_->E_kivra_userid, Qt::Key_Return);
    QCOMPARE(LoginRequests(sim), 0);
    QTest::keyClicks(frame_->E_kivra_password, "Pw-9xq");
    QCOMPARE(LoginRequests(sim), 0);
    QTest::keyClick(frame_->E_kivra_password, Qt::Key_Return);
    WaitLogin();
    QCOMPARE(LoginRequests(sim), 1);
    QCOMPARE(frame_->ApiState(), 1);
    // The keypad's Enter is a different key code from Return and must do the same. The requests
    // are not cleared in between, so the total goes from 1 to 2.
    QTest::keyClick(frame_->E_kivra_password, Qt::Key_Enter);
    WaitLogin();
    QCOMPARE(LoginRequests(sim), 2);
  }

  void showHidePassword() {
    Start();
    QVERIFY(frame_->Btn_kivra_password != nullptr);
    QCOMPARE(frame_->Btn_kivra_password->parent(), frame_->E_kivra_password);
    // The show button is an action inside the line edit, not a separate widget: it has to be both
    // its child and in its list of actions to be drawn there.
    QVERIFY(frame_->E_kivra_password->actions().contains(frame_->Btn_kivra_password));
    QCOMPARE(frame_->E_kivra_password->echoMode(), QLineEdit::Password);
    frame_->Btn_kivra_password->trigger();
    QCOMPARE(frame_->E_kivra_password->echoMode(), QLineEdit::Normal);
    frame_->Btn_kivra_password->trigger();
    QCOMPARE(frame_->E_kivra_password->echoMode(), QLineEdit::Password);
    // A direct call, not a signal, so the slot cannot learn which box to toggle and must leave the
    // echo mode alone.
    frame_->Btn_password_showClick(nullptr);  // no sender: nothing to toggle
    QCOMPARE(frame_->E_kivra_password->echoMode(), QLineEdit::Password);
  }

  void designTexts() {
    // The design's caption, with its mnemonic (Alt+T).
    QCOMPARE(frame_->findChild<QPushButton*>("btn_try_api_login")->text(),
             QString("&Try Biostar2 local API Login "));
    QCOMPARE(frame_->E_kivra_userid->placeholderText(), QString("<Admin. 'Login Id'>"));
    QCOMPARE(frame_->E_kivra_password->placeholderText(), QString("<Admin. - 'Password'>"));
    // Taller than the design: a line for the reason of a failed login, one for the service's.
    QCOMPARE(frame_->P_kivra_api->height(), 185);
    QCOMPARE(frame_->P_service->height(), 66);
    QCOMPARE(frame_->P_AccesAplicacio->height(), 36);
    // findChild looks up object names, not the members of the frame, so a widget that loses its
    // object name fails here even if its pointer still works.
    for (const char* name :
         {"L_kivra_api_header", "Label3", "RB_http", "RB_https", "L_kivra_api_url",
          "E_kivra_api_ip", "Label1", "Label2", "E_kivra_api_port", "L_kivra_userid",
          "L_kivra_password", "LB_components", "P_service", "Btn_AccesAplicacio"}) {
      QVERIFY2(frame_->findChild<QWidget*>(name) != nullptr, name);
    }
  }

  void geometryRestored_data() {
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");  // 0: not stored
    QTest::addColumn<int>("state");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("maximised");
    // Taken from the real screen, so the overflow rows overflow at any resolution.
    const QRect desk = QGuiApplication::primaryScreen()->virtualGeometry();
    QTest::newRow("kept") << 20 << 30 << 300 << 0 << QPoint(20, 30) << QSize(300, 400) << false;
    // The right edge falls 200 pixels outside: on a desktop 1000 wide, 900 + 300 = 1200. The
    // window then goes to 0, not to the nearest position that fits, and its top and size are kept.
    QTest::newRow("overflows right")
        << desk.width() - 100 << 30 << 300 << 0 << QPoint(0, 30) << QSize(300, 400) << false;
    // Only the coordinate that overflows is reset: the top becomes 0 and the left stays 20.
    QTest::newRow("overflows bottom")
        << 20 << desk.height() - 10 << 300 << 0 << QPoint(20, 0) << QSize(300, 400) << false;
    QTest::newRow("left of the desktop")
        << -50 << 30 << 300 << 0 << QPoint(0, 30) << QSize(300, 400) << false;
    // A width of 0 in this table means that none is stored, so the default of 474 applies while
    // the stored height of 400 is still used.
    QTest::newRow("no width: default")
        << 20 << 30 << 0 << 0 << QPoint(20, 30) << QSize(474, 400) << false;
    // State 2 is the stored value for a maximised window. Its position is still checked, its size
    // is not.
    QTest::newRow("maximised") << 20 << 30 << 300 << 2 << QPoint(20, 30) << QSize(300, 400) << true;
  }

  void geometryRestored() {
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, state);
    QFETCH(QPoint, pos);
    QFETCH(QSize, size);
    QFETCH(bool, maximised);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Left", left);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Top", top);
    // Skipped for 0, so that the value is really absent and not stored as zero.
    if (width != 0) common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Width", width);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Height", 400);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "WindowState", state);
    Start();
    QCOMPARE(host_->pos(), pos);
    QCOMPARE(bool(host_->windowState() & Qt::WindowMaximized), maximised);
    // A maximised window takes its size from the screen, not from the store.
    if (!maximised) QCOMPARE(host_->size(), size);
  }

  void unreadableGeometryValueFallsBack() {
    // Each value falls back by itself: the unreadable width gives 474, while the height of 333 is
    // still honoured.
    Set("Width", "wide");  // not an integer
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "Height", 333);
    Start();
    QCOMPARE(host_->size(), QSize(474, 333));
  }

  void closingWritesGeometryWithoutLogin() {
    Start();
    host_->move(12, 34);
    host_->resize(420, 500);
    frame_->Tancar(host_.get());
    // Compared with the geometry the host reports, not with 12 and 34, since the window system may
    // place the frame a little differently.
    QCOMPARE(Int("Left"), host_->frameGeometry().x());
    QCOMPARE(Int("Top"), host_->frameGeometry().y());
    QCOMPARE(Int("Width"), host_->frameGeometry().width());
    QCOMPARE(Int("Height"), host_->frameGeometry().height());
    QCOMPARE(Int("WindowState"), 0);
    // The login failed, so closing may store the geometry but none of the connection values.
    for (const auto& name : kApiValues) QVERIFY(!HasValue(name));
  }

  void withoutGateTheApiPanelHides() {
    // Without the gate the state is 1 even though the store is empty, and no connection value is
    // written.
    QVERIFY(Start(false));
    QCOMPARE(frame_->ApiState(), 1);
    QVERIFY(frame_->P_kivra_api->isHidden());
    for (const auto& name : kApiValues) QVERIFY(!HasValue(name));
    frame_->VisualitzarSettings(false, false);
    QVERIFY(!frame_->P_AccesAplicacio->isHidden());
    QVERIFY(!frame_->P_service->isHidden());
    QVERIFY(!frame_->LB_components->isHidden());
  }

  void settingsRowsLockedWhileTheServiceRuns() {
    // The real service, installed and run from a site folder by the panel.
    kivra_test::TempDir site;
    // Copied before the frame starts, so the program is in place when the panel first offers to
    // create the service.
    std::filesystem::copy_file(kivra_test::BinPath("Kivra_Orvane"), site.path() / "Kivra_Orvane");
    QVERIFY(QDir::setCurrent(QString::fromStdString(site.str())));
    kivra_test::BiostarSim sim(kSeed);
    StoreCredentials(sim, "Pw-9xq");
    QVERIFY(Start());
    frame_->TimerPeriodically_Afegir("refresh-whitelist", "Refresh Camera's Whitelist", 0, 30);
    // Rows are kept in the order they were made, so this is the row just added; the one added
    // later is found at the back.
    QFrame* row = frame_->panelSettings.front();
    TServicePanel* panel = frame_->P_service;
    // The panel reads the service's state in the background, so the caption can need a moment to
    // settle.
    QTRY_COMPARE(panel->Btn_Service->text(), QString("Create"));
    QVERIFY(row->isEnabled());

    // One button creates, starts and stops the service, depending on its state, so the same click
    // serves for every step. The step is over only when the worker has ended, the new state has
    // been read and the button is enabled again; checking sooner could see the old status.
    auto click_and_wait = [&] {
      QTest::mouseClick(panel->Btn_Service, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(
          !panel->WorkerRunning() && !panel->Reading() && panel->Btn_Service->isEnabled(), 60000);
    };
    click_and_wait();  // install
    QCOMPARE(panel->E_Service_Status->text(), QString("Stopped"));
    QVERIFY(row->isEnabled());
    click_and_wait();  // start
    QCOMPARE(panel->E_Service_Status->text(), QString("Running"));
    QVERIFY(!row->isEnabled());
    // Disabling a row also disables the widgets inside it, so the time box must report it without
    // being set by itself.
    QVERIFY(!frame_->findChild<QTimeEdit*>("refresh-whitelist-timer-periodically-repetitions")
                 ->isEnabled());
    // A login while it runs keeps the rows locked.
    frame_->E_kivra_password->setText("Pw-9xq");
    frame_->btn_try_api_loginClick();
    WaitLogin();
    QVERIFY(!row->isEnabled());
    // Rows made while it runs start locked.
    frame_->API_Field("late", "Late", "");
    QVERIFY(!frame_->panelSettings.back()->isEnabled());
    // Stopping has to unlock both rows: the one that was locked at the start and the one that was
    // made locked.
    click_and_wait();  // stop
    QCOMPARE(panel->E_Service_Status->text(), QString("Stopped"));
    QVERIFY(row->isEnabled());
    QVERIFY(frame_->panelSettings.back()->isEnabled());
  }

  void unusableStoreNeedsAdministrator() {
    // The system folder is a file: the store cannot be opened for writing.
    kivra_test::TempDir dir;
    const std::string blocker = dir.str() + "/not-a-folder";
    // A folder below a regular file cannot be created by anyone, so this also fails when the tests
    // run as root, whom file permissions would not stop.
    kivra_test::WriteFile(blocker, "x");
    // Copied, because setenv may invalidate the pointer getenv returned. The variable must be set
    // at this point, as a string cannot be made from null.
    const std::string previous = std::getenv("KIVRA_SYSTEM_DIR");
    setenv("KIVRA_SYSTEM_DIR", (blocker + "/sys").c_str(), 1);
    // Stays empty if nothing is thrown. The checks wait until the variable is restored, because a
    // failing QVERIFY returns at once and would leave the blocked folder set for cleanup.
    std::optional<std::string> error;
    try {
      Start();
    } catch (const EMustRunAsAdministrator& e) {
      error = e.what();
    }
    setenv("KIVRA_SYSTEM_DIR", previous.c_str(), 1);
    QVERIFY(error.has_value());
    QCOMPARE(*error,
             std::string("\"Orvane Service - Biostar2\" must be executed as Administrator !"));
  }
};

// Supplies main with the application object that widgets need. The .moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(AppConfigTest)
#include "app_config_test.moc"
