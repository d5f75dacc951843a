// The settings program started by root, as administrators start it on a site:
// it works as the service account or not at all, and never leaves a file of
// root's that the service could not open.
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>
#include <chrono>
#include <filesystem>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

class RootStartTest : public QObject {
  Q_OBJECT

 private slots:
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
