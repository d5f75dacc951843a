// The settings program as a process: its command line, and one copy per machine.

#include <unistd.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "settings/Main.h"
#include "settings/SingleInstance.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The child runs in a folder of its own, so a file it makes there is seen.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

bool IsEmpty(const std::filesystem::path& dir) {
  return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

}  // namespace

class ProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void helpAndVersionMakeNoWindowNorFile_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("begins");
    QTest::newRow("--help") << "--help"
                            << "Usage: Kivra_Orvane_Settings";
    QTest::newRow("/?") << "/?"
                        << "Usage: Kivra_Orvane_Settings";
    QTest::newRow("--version") << "--version"
                               << "Kivra_Orvane_Settings V.2.1.0\n";
  }
  void helpAndVersionMakeNoWindowNorFile() {
    QFETCH(QString, argument);
    QFETCH(QString, begins);
    kivra_test::TempDir work;
    kivra_test::TempDir system;
    std::filesystem::remove(system.path());
    InFolder in(work.path());
    // No display at all: a window would end the program with an error.
    const auto result = kivra_test::Run(
        {kivra_test::BinPath("Kivra_Orvane_Settings"), argument.toStdString()},
        {"QT_QPA_PLATFORM=xcb", "DISPLAY=:9999", "KIVRA_SYSTEM_DIR=" + system.path().string()});
    QCOMPARE(result.exit_code, 0);
    QVERIFY2(QString::fromStdString(result.output).startsWith(begins), result.output.c_str());
    QVERIFY(IsEmpty(work.path()));    // no DDBB.db
    QVERIFY(IsEmpty(system.path()));  // no lock, no registry store
  }

  // An argument the program does not know opens nothing: the usage, and 2.
  void anUnknownArgumentIsRefused_data() {
    QTest::addColumn<QString>("argument");
    QTest::newRow("--bogus") << "--bogus";
    QTest::newRow("plain word") << "settings";
    QTest::newRow("-x") << "-x";
  }
  void anUnknownArgumentIsRefused() {
    QFETCH(QString, argument);
    kivra_test::TempDir work;
    kivra_test::TempDir system;
    std::filesystem::remove(system.path());
    InFolder in(work.path());
    const auto result = kivra_test::Run(
        {kivra_test::BinPath("Kivra_Orvane_Settings"), argument.toStdString()},
        {"QT_QPA_PLATFORM=xcb", "DISPLAY=:9999", "KIVRA_SYSTEM_DIR=" + system.path().string()});
    QCOMPARE(result.exit_code, 2);
    const std::string expected = "Kivra_Orvane_Settings: unknown argument \"" +
                                 argument.toStdString() + "\"\nUsage: Kivra_Orvane_Settings";
    QVERIFY2(result.output.find(expected) != std::string::npos, result.output.c_str());
    QVERIFY(IsEmpty(work.path()));
    QVERIFY(!std::filesystem::exists(system.path()));
  }

  void aSecondStartRaisesTheFirst() {
    kivra_test::TempDir work;
    kivra_test::ScopedSystemDir system;
    TSingleInstance first(system.path());
    QVERIFY(first.Acquired());
    QSignalSpy raised(&first, &TSingleInstance::raiseRequested);
    first.RaiseOnRequest(nullptr);
    InFolder in(work.path());
    kivra_test::ChildProcess second(
        {kivra_test::BinPath("Kivra_Orvane_Settings")}, work.path() / "second.log",
        {"QT_QPA_PLATFORM=offscreen", "KIVRA_SYSTEM_DIR=" + system.path().string()});
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(raised.count() >= 1, 10000);
    // Raising the first is what was asked for: the second ends at once, content.
    const auto status = second.Wait(15s);
    QVERIFY(status.has_value());
    QCOMPARE(*status, 0);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    const std::string expected = "Kivra_Orvane_Settings is already open on this machine (process " +
                                 std::to_string(getpid()) + ")";
    QVERIFY2(second.Output().find(expected) != std::string::npos, second.Output().c_str());
    QVERIFY(!std::filesystem::exists(work.path() / "DDBB.db"));
  }

  void twoProgramsOneLock() {
    try {
      TwoProgramsOneLock();
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }
  }

 private:
  void TwoProgramsOneLock() {
    kivra_test::TempDir work;
    kivra_test::ScopedSystemDir system;
    InFolder in(work.path());
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                          "KIVRA_SYSTEM_DIR=" + system.path().string()};
    // Its login at start goes to loopback, where nothing listens.
    TFMain::InitIdentity();
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-ip", "127.0.0.1");
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-port", "1");
    auto first = std::make_unique<kivra_test::ChildProcess>(
        std::vector<std::string>{kivra_test::BinPath("Kivra_Orvane_Settings")},
        work.path() / "first.log", env);
    const auto lock = TSingleInstance::LockFile(system.path());
    const std::string pid = std::to_string(first->pid());
    QVERIFY(kivra_test::WaitUntil(
        [&] {
          std::ifstream file(lock);
          std::string holder;
          return static_cast<bool>(std::getline(file, holder)) && holder == pid;
        },
        10s));
    const auto second = kivra_test::Run({kivra_test::BinPath("Kivra_Orvane_Settings")}, env, 20s);
    QCOMPARE(second.exit_code, 0);
    QVERIFY2(second.output.find("already open on this machine (process " + pid + ")") !=
                 std::string::npos,
             second.output.c_str());
    // A copy that ends, however it ends, lets the next one start.
    first->Stop();
    first.reset();
    TSingleInstance next(system.path());
    QVERIFY(next.Acquired());
  }
};

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
