// The settings program started by root, as administrators start it on a site:
// it works as the service account or not at all, and never leaves a file of
// root's that the service could not open.
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "settings/RootEnvironment.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

class RootStartTest : public QObject {
  Q_OBJECT

 private slots:
  // What root's start confines the program to: fontconfig, run with that
  // environment, reads no file of a home folder the service account controls.
  void TheConfinedEnvironmentReadsNoUserFontFile() {
    if (QStandardPaths::findExecutable("fc-conflist").isEmpty()) QSKIP("fc-conflist is missing");
    kivra_test::TempDir home;
    const auto conf = home.path() / ".config" / "fontconfig" / "fonts.conf";
    std::filesystem::create_directories(conf.parent_path());
    kivra_test::WriteFile(conf, "<?xml version=\"1.0\"?><fontconfig></fontconfig>\n");
    kivra_test::WriteFile(home.path() / ".fonts.conf",
                          "<?xml version=\"1.0\"?><fontconfig></fontconfig>\n");
    const QProcessEnvironment before = QProcessEnvironment::systemEnvironment();
    setenv("HOME", home.str().c_str(), 1);
    unsetenv("XAUTHORITY");
    setenv("XDG_CONFIG_HOME", (home.str() + "/.config").c_str(), 1);
    auto listed = [] {
      QProcess list;
      list.start("fc-conflist", {});
      list.waitForFinished(10000);
      return QString::fromLocal8Bit(list.readAllStandardOutput());
    };
    const QString unconfined = listed();
    settings::ConfineEnvironmentToSystemPlaces();
    const QString confined = listed();
    const QString xauthority = qEnvironmentVariable("XAUTHORITY");
    const QString now_home = qEnvironmentVariable("HOME");
    // Put back as it was for the other tests.
    for (const char* name :
         {"HOME", "XAUTHORITY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
          "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
      if (before.contains(name)) {
        setenv(name, before.value(name).toLocal8Bit().constData(), 1);
      } else {
        unsetenv(name);
      }
    }
    // Without the confinement fontconfig does read the home's file: the check can fail.
    QVERIFY2(unconfined.contains(QString::fromStdString(conf.string())), qPrintable(unconfined));
    QVERIFY2(!confined.contains(QString::fromStdString(home.str())), qPrintable(confined));
    QVERIFY(!confined.isEmpty());  // the system's configuration is still there
    QCOMPARE(now_home, QString("/nonexistent"));
    // The display's credentials are still found where the home named them.
    QCOMPARE(xauthority, QString::fromStdString(home.str() + "/.Xauthority"));
  }

  void StateOfAnotherAccountIsRefusedAndNothingIsCreated() {
    if (geteuid() != 0) QSKIP("the settings program switches only when root starts it");
    kivra_test::TempDir system;
    kivra_test::TempDir site;
    kivra_test::TempDir logs;
    // Not the service account the build names: refused, whoever it is.
    QCOMPARE(chown(system.path().c_str(), 65534, 0), 0);
    QCOMPARE(chown(site.path().c_str(), 65534, 0), 0);
    kivra_test::ChildProcess program(
        {"/bin/sh", "-c",
         "cd '" + site.str() + "' && exec '" + kivra_test::BinPath("Kivra_Orvane_Settings") + "'"},
        logs.path() / "settings.log",
        {"KIVRA_SYSTEM_DIR=" + system.str(), "QT_QPA_PLATFORM=offscreen"});
    QVERIFY2(program.WaitForOutput(
                 "ERROR: The machine state folder " + system.str() + " belongs to user ", 20s),
             program.Output().c_str());
    QVERIFY2(program.Output().find("not to the service account kivra-orvane") != std::string::npos,
             program.Output().c_str());
    program.Stop(2s);
    QVERIFY(!std::filesystem::exists(site.path() / "DDBB.db"));
    QVERIFY(std::filesystem::is_empty(system.path()));
  }
};

QTEST_MAIN(RootStartTest)
#include "root_start_test.moc"
