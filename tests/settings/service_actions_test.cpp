// The service panel and the service manager against the real Kivra_Orvane
// service and the real sc tool, in a temporary machine-state folder.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "child_process.h"
#include "common/AppIdentity.h"
#include "platform/service_manager.h"
#include "platform/service_status_posix.h"
#include "settings/ServiceActions.h"
#include "settings/ServicePanel.h"
#include "temp_dir.h"

// Runs the settings panel, its worker thread and the service manager against a built service
// program and the sc tool, and checks what they show, throw and leave registered. Each test gets
// fresh folders: a machine-state folder, and a site folder that holds a copy of the program and
// becomes the current directory, because the current directory decides which program the panel
// registers. A test then installs by a click or through sc, and may write a status record itself
// to hold the service in a chosen state. The panel reads and acts in the background, so its texts
// are compared only after a wait for the reading or the worker. What was registered or reached is
// mostly read back through a separate platform::ServiceManager, so the panel is not its own
// witness.
Q_DECLARE_METATYPE(TServiceState)
Q_DECLARE_METATYPE(platform::ServiceState)

namespace {

using namespace std::chrono_literals;

// What the service's folder holds after an install from the site folder.
std::string SitePath(const std::filesystem::path& site) { return (site / "Kivra_Orvane").string(); }

// The daily logs of the service in `site`, one after the other.
std::string ServiceLog(const std::filesystem::path& site) {
  std::string text;
  // A service that has not logged yet has no such folder, and directory_iterator would throw on
  // it. The empty text lets a caller poll this until the line it looks for turns up.
  if (!std::filesystem::exists(site / "logs")) return text;
  for (const auto& e : std::filesystem::directory_iterator(site / "logs")) {
    // rfind with position 0 can only match at the very start, so this is a prefix test: "log_1"
    // gives 0 and is read, "old_log_1" gives npos and is skipped.
    if (e.path().filename().string().rfind("log_", 0) == 0) text += kivra_test::ReadFile(e.path());
  }
  return text;
}

// The message of what `body` throws; empty when it throws nothing.
template <typename F>
QString ErrorOf(F&& body) {
  // Only exceptions derived from std::exception become text; another type would pass through to
  // the test. Callers compare with the exact message, so a body that throws nothing fails the
  // comparison too.
  try {
    body();
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  }
  return {};
}

}  // namespace

// Qt Test calls each private slot as a test, in the order declared, with initTestCase() once
// before all of them. init() and cleanup() run around every test and also around every row of a
// data-driven one, so rows share no service. A slot ending in _data fills the rows for the slot of
// the same name.
class ServiceActionsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void PanelStartsUnknownWithItsControls();
  void NotInstalledShowsNotExistAndAClickInstallsWithAutomaticStart();
  void PanelInstallsStartsAndStopsTheRealService();
  void EveryStateShowsItsTexts_data();
  void EveryStateShowsItsTexts();
  void ServiceIsFoundWhateverTheCaseOfItsName_data();
  void ServiceIsFoundWhateverTheCaseOfItsName();
  void UnknownNamesAndIndexesFail();
  void StopRefusedByTheServiceLeavesThePanelRunning();
  void ServiceThatEndsAtOnceFailsTheWorkerAndShowsStopped();
  void WaitingFollowsTheCheckpoint_data();
  void WaitingFollowsTheCheckpoint();
  void ManagerGuardsItsSettingsWhileActive();
  void LiveReadsAndStateWritesDriveTheRealService();
  void StartTypeChangesOnlyWithLocking();
  void WorkerRunsOffTheUiThreadAndEndsOnIt();
  void InstallFromAnotherFolderRegistersThatFolderVerbatim();
  void ToolIsFoundBesideTheProgramThenOnThePath();
  void PanelFollowsAStartFromTheTerminal();
  void AClickOnAStaleCaptionDoesNothingButSaysSo();
  void ClosingWaitsForAStartThatTheManagerEnds();

 private:
  // Registers the program in site_ with automatic start and does not start it. The defaults are
  // the names the panel looks for; tests of the lookup pass others.
  void InstallWithSc(const std::string& name = common::ServiceName,
                     const std::string& display_name = common::ServiceDisplayName);
  // A status record as the service would write it, owned by this test process
  // (alive, and never signalled: no state written here accepts stop).
  void WriteStatus(platform::ServiceState state, std::uint32_t checkpoint = 0,
                   std::uint32_t wait_hint = 0, std::uint32_t accepted = 0);
  void WaitForWorker(TServicePanel& panel);
  void ExpectPanel(TServicePanel& panel, const QString& status, const QString& sentence,
                   const QString& caption);

  // Made first in init() and dropped last in cleanup(), because the registrations in it are needed
  // to find the processes that must be ended.
  std::unique_ptr<kivra_test::ScopedSystemDir> system_dir_;
  std::unique_ptr<kivra_test::TempDir> root_;
  // Lies inside root_, so it is valid only while that folder exists. The service logs into its
  // "logs" subfolder, where ServiceLog() looks.
  std::filesystem::path site_;
  // The working directory from before init(), put back by cleanup() before the site folder is
  // removed.
  QString previous_dir_;
};

void ServiceActionsTest::initTestCase() {
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0", {},
                          common::AppKind::Settings);
  // Checked once up front: when initTestCase() fails, Qt Test skips the tests, which is clearer
  // than a failed start in each of them.
  QVERIFY(std::filesystem::exists(kivra_test::BinPath("Kivra_Orvane")));
  QVERIFY(std::filesystem::exists(kivra_test::BinPath("sc")));
}

void ServiceActionsTest::init() {
  system_dir_ = std::make_unique<kivra_test::ScopedSystemDir>();
  root_ = std::make_unique<kivra_test::TempDir>();
  site_ = root_->path() / "site";
  std::filesystem::create_directories(site_);
  // A copy for each test, so the registered path and the logs beside the program belong to this
  // test alone.
  std::filesystem::copy_file(kivra_test::BinPath("Kivra_Orvane"), site_ / "Kivra_Orvane");
  previous_dir_ = QDir::currentPath();
  // The panel's install takes the program path from the current directory. Without this step a
  // click on Create would register a path outside the test's folder.
  QVERIFY(QDir::setCurrent(QString::fromStdString(site_.string())));
}

void ServiceActionsTest::cleanup() {
  // Never leave a started service behind; records of this process are fakes.
  try {
    // This has to come before system_dir_ is reset: once the machine state is gone, nothing tells
    // which processes were started.
    platform::ServiceManager manager;
    for (const auto& entry : manager.EnumServices()) {
      pid_t pid = entry.status.pid;
      // A pid of 0 or below would make kill() signal a whole process group, and this process's own
      // pid, which WriteStatus() puts into its records, would end the test run.
      if (pid <= 0 || pid == getpid()) continue;
      kill(pid, SIGTERM);
      // Signal 0 sends nothing and only asks whether the process exists, so a nonzero result means
      // it has gone. It gets 10 seconds to end in order before SIGKILL ends it by force.
      if (!kivra_test::WaitUntil([&] { return kill(pid, 0) != 0; }, 10s)) kill(pid, SIGKILL);
    }
  } catch (const std::exception&) {
  }
  // Done before root_ is reset, since the current directory may still be the site folder or
  // another one below root_.
  QDir::setCurrent(previous_dir_);
  root_.reset();
  system_dir_.reset();
}

void ServiceActionsTest::InstallWithSc(const std::string& name, const std::string& display_name) {
  auto r = kivra_test::Run({kivra_test::BinPath("sc"), "create", name, "binPath=" + SitePath(site_),
                            "start=auto", "DisplayName=" + display_name});
  // A failed QCOMPARE in a helper records the failure and returns from the helper only; the
  // calling test carries on with its next line.
  QCOMPARE(r.exit_code, 0);
}

void ServiceActionsTest::WriteStatus(platform::ServiceState state, std::uint32_t checkpoint,
                                     std::uint32_t wait_hint, std::uint32_t accepted) {
  // The optional arguments default to 0. With no accepted controls the record describes a service
  // that refuses stop, pause and continue, which the refusal test relies on.
  platform::StoredServiceStatus record;
  record.status.state = state;
  record.status.checkpoint = checkpoint;
  record.status.wait_hint = wait_hint;
  record.status.controls_accepted = accepted;
  record.status.pid = getpid();
  // The pid alone could be reused by another process, so the record also carries an identity. Both
  // must describe the same living process.
  record.process = platform::ProcessIdentity::Self();
  record.reported_by_service = true;
  platform::ServiceStatusFile(common::ServiceName).Write(record);
}

// The panel reads the state off the window's thread; this waits for what it shows.
static void RefreshNow(TServicePanel& panel) {
  // Refresh() only begins a reading. The QTRY macro runs the event loop while it waits, which the
  // panel needs to receive the result, and gives up after 20 seconds.
  panel.Refresh();
  QTRY_VERIFY_WITH_TIMEOUT(!panel.Reading(), 20000);
}

void ServiceActionsTest::WaitForWorker(TServicePanel& panel) {
  // Both conditions are tested together because the texts are settled only when no action is
  // running and no reading is under way. The limit is longer than in RefreshNow() as the worker
  // may wait for the service to change state.
  QTRY_VERIFY_WITH_TIMEOUT(!panel.WorkerRunning() && !panel.Reading(), 60000);
  QVERIFY(!panel.AIndicator_ActualitzarServei->isVisible());
  QVERIFY(!panel.AIndicator_ActualitzarServei->isEnabled());
}

void ServiceActionsTest::ExpectPanel(TServicePanel& panel, const QString& status,
                                     const QString& sentence, const QString& caption) {
  QCOMPARE(panel.E_Service_Status->text(), status);
  // The sentence begins with its own blank, so " service is paused." becomes "Orvane service is
  // paused." A missing blank in a test's text therefore shows up as a difference.
  QCOMPARE(panel.E_Service->text(), "Orvane" + sentence);
  QCOMPARE(panel.Btn_Service->text(), caption);
}

void ServiceActionsTest::PanelStartsUnknownWithItsControls() {
  TServicePanel panel;
  QCOMPARE(panel.objectName(), QString("P_service"));
  QCOMPARE(panel.height(), 66);  // the design's 48 and a line for what a click did not do
  // findChild() searches by object name, so these lines check that each named child and the public
  // pointer are the same widget, and that the name has not drifted from the member.
  QCOMPARE(panel.findChild<QLineEdit*>("E_Service"), panel.E_Service);
  QCOMPARE(panel.findChild<QLineEdit*>("E_Service_Status"), panel.E_Service_Status);
  QCOMPARE(panel.findChild<QPushButton*>("Btn_Service"), panel.Btn_Service);
  QCOMPARE(panel.findChild<TBusyIndicator*>("AIndicator_ActualitzarServei"),
           panel.AIndicator_ActualitzarServei);

  // The design's places, each at least its design width and wide enough for its
  // longest text, one after the other.
  const auto fits = [](QWidget* w, const QString& text, int design) {
    // Both limits must hold. For a design width of 225, a text 230 pixels wide needs 238 with the
    // 8 pixels of margin, while a text 100 pixels wide still needs the full 225.
    return w->width() >= design && w->width() >= w->fontMetrics().horizontalAdvance(text) + 8;
  };
  QCOMPARE(panel.E_Service->geometry().topLeft(), QPoint(64, 13));
  QCOMPARE(panel.E_Service->height(), 22);
  QVERIFY(fits(panel.E_Service, "Orvane service is pending to start.", 225));
  QVERIFY(fits(panel.E_Service, "Orvane service has been stopped.", 225));
  QVERIFY(fits(panel.E_Service_Status, "Continue Pending", 97));
  QVERIFY(fits(panel.Btn_Service, "Create", 64));
  // right() is the last pixel column inside the widget, so a larger x means the next one starts
  // beyond it and the two do not overlap.
  QVERIFY(panel.E_Service_Status->x() > panel.E_Service->geometry().right());
  QVERIFY(panel.Btn_Service->x() > panel.E_Service_Status->geometry().right());
  QCOMPARE(panel.AIndicator_ActualitzarServei->size(), QSize(38, 38));
  QCOMPARE(panel.AIndicator_ActualitzarServei->geometry().center().x(),
           panel.Btn_Service->geometry().center().x());
  QVERIFY(panel.minimumWidth() > panel.Btn_Service->geometry().right());
  QCOMPARE(panel.Icon->geometry(), QRect(15, 0, 50, 48));
  QVERIFY(!panel.Icon->pixmap().isNull());
  // The picture is drawn, not left transparent.
  QImage picture = panel.Icon->pixmap().toImage();
  // Having a pixmap does not mean anything was painted on it, so one pixel is sampled: for a
  // picture of 50 by 48 that is column 16, row 24. An alpha of 0 there would mean nothing was
  // drawn at that point.
  QVERIFY(picture.pixelColor(picture.width() / 3, picture.height() / 2).alpha() > 0);

  for (QLineEdit* edit : {panel.E_Service, panel.E_Service_Status}) {
    QVERIFY(edit->isReadOnly());
    QVERIFY(!edit->isEnabled());
    QCOMPARE(edit->font().pointSize(), 11);
    // The dashes stand until a first reading arrives; this test neither shows nor refreshes the
    // panel.
    QCOMPARE(edit->text(), QString("---"));
  }
  QVERIFY(panel.E_Service_Status->alignment() & Qt::AlignHCenter);
  QCOMPARE(panel.Btn_Service->text(), QString("---"));
  QVERIFY(panel.Btn_Service->font().bold());
  // isHidden() is used because the panel itself is not shown: isVisible() would be false for every
  // child here and prove nothing, while isHidden() tells whether the indicator itself was hidden.
  QVERIFY(panel.AIndicator_ActualitzarServei->isHidden());
  QVERIFY(!panel.AIndicator_ActualitzarServei->Spinning());
}

// Creating and starting are two separate clicks: the first only registers the service and ends at
// Stopped, with Start as the next caption.
void ServiceActionsTest::NotInstalledShowsNotExistAndAClickInstallsWithAutomaticStart() {
  TServicePanel panel;
  panel.show();
  QSignalSpy running(&panel, &TServicePanel::serviceRunningChanged);
  RefreshNow(panel);
  ExpectPanel(panel, "Not Exist", " service not created.", "Create");
  // The first reading reports exactly once, and a service that does not exist counts as not
  // running. A listener thus gets a definite value even before an install.
  QCOMPARE(running.count(), 1);
  QCOMPARE(running.takeFirst().at(0).toBool(), false);

  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  // Looked at straight after the click and before any wait, so the button must already be locked
  // when the click returns. Otherwise a second click could begin a second action.
  QVERIFY(!panel.Btn_Service->isEnabled());
  QVERIFY(panel.AIndicator_ActualitzarServei->isVisible());
  QVERIFY(panel.AIndicator_ActualitzarServei->Spinning());
  WaitForWorker(panel);
  QCOMPARE(panel.LastWorkerError(), QString());
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");

  auto config = platform::ServiceManager().QueryConfig(common::ServiceName);
  // The expected values are written out rather than taken from the constants in common, so a
  // changed constant is noticed here.
  QCOMPARE(QString::fromStdString(config.name), QString("Kivra_Orvane_Service"));
  QCOMPARE(QString::fromStdString(config.binary_path), QString::fromStdString(SitePath(site_)));
  QCOMPARE(QString::fromStdString(config.display_name),
           QString("Tamrix-Kivra - Orvane Service - Biostar2"));
  QVERIFY(config.start_type == platform::StartType::Auto);
  QCOMPARE(QString::fromStdString(config.start_name), QString("LocalSystem"));
}

void ServiceActionsTest::PanelInstallsStartsAndStopsTheRealService() {
  TServicePanel panel;
  panel.show();
  QSignalSpy running(&panel, &TServicePanel::serviceRunningChanged);
  RefreshNow(panel);
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  WaitForWorker(panel);
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");

  // Drops the signals of the earlier reading and the install, so last() below can only be a value
  // from this start.
  running.clear();
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  // Busy: the texts still show the state before the action.
  QVERIFY(!panel.Btn_Service->isEnabled());
  QVERIFY(panel.AIndicator_ActualitzarServei->Spinning());
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  WaitForWorker(panel);
  QCOMPARE(panel.LastWorkerError(), QString());
  ExpectPanel(panel, "Running", " service has been started.", "Stop");
  // Only the last value matters; how many signals came on the way is left open.
  QCOMPARE(running.last().at(0).toBool(), true);

  auto status = platform::ServiceManager().QueryStatus(common::ServiceName);
  QVERIFY(status.state == platform::ServiceState::Running);
  // A pid other than this process's own shows that a separate program was started, unlike the
  // records written by WriteStatus().
  QVERIFY(status.pid > 0 && status.pid != getpid());
  QCOMPARE(kill(status.pid, 0), 0);
  // The real service is up: it logs its start in its own folder.
  QTRY_VERIFY_WITH_TIMEOUT(
      ServiceLog(site_).find("Kivra_Orvane: Start - V.2.1.0") != std::string::npos, 10000);

  // Cleared again so that the true left from the start cannot be taken for the result of the stop.
  running.clear();
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  QVERIFY(!panel.Btn_Service->isEnabled());
  ExpectPanel(panel, "Running", " service has been started.", "Stop");
  WaitForWorker(panel);
  QCOMPARE(panel.LastWorkerError(), QString());
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  QCOMPARE(running.last().at(0).toBool(), false);
  // The state and the process are checked separately: after the service is shown as stopped, its
  // process has up to 5 seconds to go.
  QVERIFY(kivra_test::WaitUntil([&] { return kill(status.pid, 0) != 0; }, 5s));
}

void ServiceActionsTest::EveryStateShowsItsTexts_data() {
  // A column of an enum type needs the Q_DECLARE_METATYPE at the top of the file; without it QTest
  // could not store or fetch the value.
  QTest::addColumn<platform::ServiceState>("state");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("sentence");
  QTest::addColumn<QString>("caption");
  using S = platform::ServiceState;
  // Stop is offered for Running alone and Continue for Paused alone. All the other states carry
  // the caption Start, also the pending ones, where the button is disabled.
  QTest::newRow("stopped") << S::Stopped << "Stopped"
                           << " service has been stopped."
                           << "Start";
  QTest::newRow("start pending") << S::StartPending << "Start Pending"
                                 << " service is pending to start."
                                 << "Start";
  QTest::newRow("stop pending") << S::StopPending << "Stop Pending"
                                << " service is pending to stop."
                                << "Start";
  QTest::newRow("running") << S::Running << "Running"
                           << " service has been started."
                           << "Stop";
  QTest::newRow("continue pending") << S::ContinuePending << "Continue Pending"
                                    << " service is still pending."
                                    << "Start";
  QTest::newRow("pause pending") << S::PausePending << "Pause Pending"
                                 << " service is pending to pause."
                                 << "Start";
  QTest::newRow("paused") << S::Paused << "Paused"
                          << " service is paused."
                          << "Continue";
}

void ServiceActionsTest::EveryStateShowsItsTexts() {
  QFETCH(platform::ServiceState, state);
  QFETCH(QString, status);
  QFETCH(QString, sentence);
  QFETCH(QString, caption);
  InstallWithSc();
  // Written after the install and before the panel exists, so the panel's first reading already
  // finds this state and no earlier one is reported.
  WriteStatus(state);

  TServicePanel panel;
  panel.show();
  QSignalSpy running(&panel, &TServicePanel::serviceRunningChanged);
  RefreshNow(panel);
  ExpectPanel(panel, status, sentence, caption);
  QCOMPARE(running.count(), 1);
  // Only Running counts as running: Paused and all pending states give false, even though a
  // process is alive behind them.
  QCOMPARE(running.last().at(0).toBool(), state == platform::ServiceState::Running);

  if (state == platform::ServiceState::Stopped || state == platform::ServiceState::Running) return;
  // Paused offers to continue; while pending a click could do nothing, so none is offered.
  QCOMPARE(panel.Btn_Service->isEnabled(), state == platform::ServiceState::Paused);
  QVERIFY(!panel.AIndicator_ActualitzarServei->isVisible());
  // Time for anything the panel might do unasked. The state is then read again to show that
  // displaying a service does not change it.
  QTest::qWait(100);
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state == state);
}

void ServiceActionsTest::ServiceIsFoundWhateverTheCaseOfItsName_data() {
  QTest::addColumn<QString>("registered");
  QTest::newRow("as named") << "Kivra_Orvane_Service";
  QTest::newRow("lower case") << "kivra_orvane_service";
  QTest::newRow("upper case") << "KIVRA_ORVANE_SERVICE";
}

void ServiceActionsTest::ServiceIsFoundWhateverTheCaseOfItsName() {
  QFETCH(QString, registered);
  InstallWithSc(registered.toStdString());
  TServiceActions manager;
  manager.SetActive(true);
  TServiceInfo* info = manager.GetServiceByName("Kivra_Orvane_Service");
  // The entry keeps the spelling it was registered with, not the one asked for: a lookup of
  // "Kivra_Orvane_Service" may return "KIVRA_ORVANE_SERVICE".
  QCOMPARE(QString::fromStdString(info->ServiceName()), registered);
  QCOMPARE(info->State(), ssStopped);
  // The pointers are compared, not the contents: two spellings must lead to the one entry the
  // manager holds.
  QCOMPARE(info, manager.GetServiceByName("kIVRA_oRVANE_sERVICE"));

  TServicePanel panel;
  RefreshNow(panel);
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
}

void ServiceActionsTest::UnknownNamesAndIndexesFail() {
  InstallWithSc("Another_Service", "Another service");
  TServiceActions manager;
  // Activation takes the list, so the other service has to be installed before this line to be
  // counted.
  manager.SetActive(true);
  QCOMPARE(manager.ServiceCount(), 1);
  QCOMPARE(ErrorOf([&] { manager.GetServiceByName(common::ServiceName); }),
           QString("Service not found"));
  // A name that only begins like a listed one is not it.
  QCOMPARE(ErrorOf([&] { manager.GetServiceByName("Another"); }), QString("Service not found"));
  QCOMPARE(QString::fromStdString(manager.GetService(0)->ServiceName()),
           QString("Another_Service"));
  QCOMPARE(manager.GetService(0)->Index(), 0);
  // With one entry the only valid index is 0, so 1 and -1 are the nearest values outside on either
  // side. Each throws instead of returning null.
  QCOMPARE(ErrorOf([&] { manager.GetService(1); }), QString("Index out of bounds"));
  QCOMPARE(ErrorOf([&] { manager.GetService(-1); }), QString("Index out of bounds"));
  QCOMPARE(manager.GetService(0)->DependentCount(), 0);
  QCOMPARE(ErrorOf([&] { manager.GetService(0)->GetDependent(0); }),
           QString("Index out of bounds"));

  // The list is the one taken at activation; a later install shows after a rebuild.
  InstallWithSc();
  QCOMPARE(ErrorOf([&] { manager.GetServiceByName(common::ServiceName); }),
           QString("Service not found"));
  manager.RebuildServicesList();
  QCOMPARE(manager.ServiceCount(), 2);
  QVERIFY(manager.GetServiceByName(common::ServiceName)->ServiceName() == common::ServiceName);

  // Inactive, the list is gone.
  manager.SetActive(false);
  QCOMPARE(manager.ServiceCount(), 0);
  QCOMPARE(ErrorOf([&] { manager.RebuildServicesList(); }),
           QString("BuildServicesList only works when active"));
}

void ServiceActionsTest::StopRefusedByTheServiceLeavesThePanelRunning() {
  InstallWithSc();
  // The record belongs to this process, so a stop that was sent in spite of the refusal would hit
  // the test run itself.
  WriteStatus(platform::ServiceState::Running);  // accepts no stop

  TServicePanel panel;
  panel.show();
  QSignalSpy running(&panel, &TServicePanel::serviceRunningChanged);
  RefreshNow(panel);
  ExpectPanel(panel, "Running", " service has been started.", "Stop");
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  WaitForWorker(panel);
  // The worker does not show the failure by itself: it keeps the text of what was thrown, and the
  // panel hands it out once the worker has ended.
  QCOMPARE(panel.LastWorkerError(), QString("Service cannot be Stopped"));
  ExpectPanel(panel, "Running", " service has been started.", "Stop");
  QCOMPARE(running.last().at(0).toBool(), true);

  // The same refusal without panel or worker in between. Pause and continue are refused too, as
  // the record accepts no control at all.
  TServiceActions manager;
  manager.SetActive(true);
  QCOMPARE(ErrorOf([&] { manager.GetServiceByName(common::ServiceName)->ServiceStop(false); }),
           QString("Service cannot be Stopped"));
  QCOMPARE(ErrorOf([&] { manager.GetServiceByName(common::ServiceName)->ServicePause(true); }),
           QString("Service cannot be paused"));
  QCOMPARE(ErrorOf([&] { manager.GetServiceByName(common::ServiceName)->ServiceContinue(true); }),
           QString("Service cannot be continued"));
}

void ServiceActionsTest::ServiceThatEndsAtOnceFailsTheWorkerAndShowsStopped() {
  // /bin/true exits at once and never reports a state, so the start must fail with an error and
  // not wait for a report that cannot come.
  auto r = kivra_test::Run({kivra_test::BinPath("sc"), "create", common::ServiceName,
                            "binPath=/bin/true", "start=auto"});
  QCOMPARE(r.exit_code, 0);
  TServicePanel panel;
  panel.show();
  RefreshNow(panel);
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  WaitForWorker(panel);
  // The expected text comes from the platform's own table for this error code, so the test follows
  // the message if its wording changes.
  QCOMPARE(panel.LastWorkerError(),
           QString::fromStdString(platform::WindowsErrorMessage(platform::kErrorProcessAborted)));
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  // The panel says why, in the system's words.
  QCOMPARE(panel.L_Service_Note->text(), "Start failed: " + panel.LastWorkerError());
}

void ServiceActionsTest::WaitingFollowsTheCheckpoint_data() {
  QTest::addColumn<platform::ServiceState>("pending");
  QTest::addColumn<TServiceState>("target");
  QTest::addColumn<platform::ServiceState>("reached");
  // 0 means the target is written at once, and -1 means the checkpoint never moves and the target
  // is never written.
  QTest::addColumn<int>("steps");  // checkpoint raises before the target is reached
  QTest::addColumn<QString>("error");
  using S = platform::ServiceState;
  const QString none;
  const QString timeout = "Service did not react within timeframe given";
  // The steps are chosen to outlast one hint of 900 ms: six raises, 300 ms apart, take about 1800
  // ms and four take about 1200 ms. A wait that gave up after the first hint would fail these
  // rows.
  QTest::newRow("start, progress each hint")
      << S::StartPending << ssRunning << S::Running << 6 << none;
  QTest::newRow("start, no progress")
      << S::StartPending << ssRunning << S::Running << -1 << timeout;
  QTest::newRow("stop, progress each hint")
      << S::StopPending << ssStopped << S::Stopped << 4 << none;
  QTest::newRow("stop, no progress") << S::StopPending << ssStopped << S::Stopped << -1 << timeout;
  QTest::newRow("continue, at once") << S::ContinuePending << ssRunning << S::Running << 0 << none;
  QTest::newRow("pause, no progress") << S::PausePending << ssPaused << S::Paused << -1 << timeout;
}

void ServiceActionsTest::WaitingFollowsTheCheckpoint() {
  QFETCH(platform::ServiceState, pending);
  QFETCH(TServiceState, target);
  QFETCH(platform::ServiceState, reached);
  QFETCH(int, steps);
  QFETCH(QString, error);
  // Wide enough that a loaded machine delays no checkpoint past a hint.
  constexpr std::uint32_t kHintMs = 900;
  InstallWithSc();
  // Written before the thread starts, so the manager finds the service pending at checkpoint 1
  // when it is activated.
  WriteStatus(pending, 1, kHintMs);

  // The pending service: one checkpoint raise per third of a hint, then the target.
  std::atomic<bool> stop{false};
  std::thread service([&] {
    if (steps < 0) return;
    for (int i = 0; i < steps && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kHintMs / 3));
      // Each checkpoint is higher than the last: the record starts at 1, so six steps write 2 to
      // 7. A repeated value would count as no progress.
      WriteStatus(pending, static_cast<std::uint32_t>(2 + i), kHintMs);
    }
    // The flag is asked once more so that a thread that was told to stop does not move the service
    // to its target afterwards.
    if (!stop) WriteStatus(reached);
  });

  TServiceActions manager;
  manager.SetActive(true);
  TServiceInfo* info = manager.GetServiceByName(common::ServiceName);
  QElapsedTimer clock;
  clock.start();
  // SetState() blocks until the target is reached or throws. The text is only stored here, because
  // the thread must be joined before anything is compared.
  QString failure = ErrorOf([&] { info->SetState(target); });
  qint64 elapsed = clock.elapsed();
  // This and the join come before the first QCOMPARE: a failed comparison returns from the test,
  // and destroying a std::thread that was not joined ends the whole program.
  stop = true;
  service.join();
  QCOMPARE(failure, error);
  if (error.isEmpty()) {
    QCOMPARE(info->State(), target);
    // It waited for every step, not just the first hint.
    QVERIFY2(elapsed >= steps * static_cast<qint64>(kHintMs) / 3,
             qPrintable(QString::number(elapsed)));
  } else {
    // One wait hint without progress is enough to give up.
    QVERIFY2(elapsed >= kHintMs && elapsed < 10 * kHintMs, qPrintable(QString::number(elapsed)));
    // Nobody moved the record, so the service must still be pending. Both enums list the pending
    // states in the same order with the platform's numbers one higher, hence the minus one.
    QCOMPARE(info->State(), static_cast<TServiceState>(static_cast<int>(pending) - 1));
  }
}

void ServiceActionsTest::ManagerGuardsItsSettingsWhileActive() {
  TServiceActions manager;
  QVERIFY(!manager.Active());
  QVERIFY(!manager.AllowLocking());
  QVERIFY(manager.MachineName().empty());
  manager.SetActive(true);
  QVERIFY(manager.Active());
  manager.SetActive(true);  // already active: nothing happens
  QVERIFY(manager.Active());
  // Machine name and locking are fixed while the manager is active, and both setters throw rather
  // than take effect later. To change either, call SetActive(false) first, as done below.
  QCOMPARE(ErrorOf([&] { manager.SetMachineName("elsewhere"); }),
           QString("Cannot change machine name while active"));
  QCOMPARE(ErrorOf([&] { manager.SetAllowLocking(true); }),
           QString("Cannot change allow locking while active"));
  manager.SetActive(false);
  manager.SetActive(false);
  QVERIFY(!manager.Active());
  manager.SetAllowLocking(true);
  QVERIFY(manager.AllowLocking());

  InstallWithSc();
  manager.SetActive(true);
  TServiceInfo* info = manager.GetServiceByName(common::ServiceName);
  // Only a state in which a service can rest is a valid target. The pending ones are passed
  // through on the way and cannot be asked for.
  QCOMPARE(ErrorOf([&] { info->SetState(ssStartPending); }),
           QString("Cannot set a transitional state in TServiceInfo."));
  QCOMPARE(QString::fromStdString(info->DisplayName()),
           QString("Tamrix-Kivra - Orvane Service - Biostar2"));
  QCOMPARE(QString::fromStdString(info->BinaryPath()), QString::fromStdString(SitePath(site_)));
  QVERIFY(info->OwnProcess());
  QVERIFY(!info->Interactive());
  QVERIFY(info->Accepts().empty());
}

void ServiceActionsTest::LiveReadsAndStateWritesDriveTheRealService() {
  InstallWithSc();
  TServiceActions manager;
  manager.SetActive(true);
  TServiceInfo* info = manager.GetServiceByName(common::ServiceName);
  // With Live off, reads come from the list taken at activation; that is why the start through sc
  // below goes unnoticed at first.
  QVERIFY(!info->Live());

  auto started = kivra_test::Run({kivra_test::BinPath("sc"), "start", common::ServiceName});
  QCOMPARE(started.exit_code, 0);
  QTRY_VERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
              platform::ServiceState::Running);
  // Without Live a read gives what the enumeration saw.
  QCOMPARE(info->State(), ssStopped);
  QVERIFY(info->Accepts().empty());
  // From here on reads ask for the present state, on the same object and without rebuilding the
  // list.
  info->SetLive(true);
  QCOMPARE(info->State(), ssRunning);
  QVERIFY(info->Accepts() == (TServiceAccepts{saStop, saPauseContinue, saShutdown}));

  // SetState() returns only after the change has been reached, so the next line can compare
  // without waiting.
  info->SetState(ssStopped);
  QCOMPARE(info->State(), ssStopped);
  info->SetState(ssStopped);  // already there: nothing to do
  info->SetState(ssRunning);
  QCOMPARE(info->State(), ssRunning);
  info->SetState(ssPaused);
  QCOMPARE(info->State(), ssPaused);
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
          platform::ServiceState::Paused);
  // The same target takes another road here: a paused service is continued, a stopped one is
  // started.
  info->SetState(ssRunning);
  QCOMPARE(info->State(), ssRunning);

  // From stopped, reaching paused starts the service and then pauses it.
  info->SetState(ssStopped);
  info->SetState(ssPaused);
  QCOMPARE(info->State(), ssPaused);
  info->SetState(ssStopped);
  QCOMPARE(info->State(), ssStopped);
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
          platform::ServiceState::Stopped);
  // The service's own log line shows that the program ended by its stop routine and was not merely
  // recorded as stopped.
  QVERIFY(ServiceLog(site_).find("Service Stopped") != std::string::npos);
}

void ServiceActionsTest::StartTypeChangesOnlyWithLocking() {
  InstallWithSc();
  {
    TServiceActions manager;
    manager.SetActive(true);
    TServiceInfo* info = manager.GetServiceByName(common::ServiceName);
    QCOMPARE(info->StartType(), ssAutomatic);
    // The comparison with the present type comes before the check for locking, so writing the same
    // value back works even where locking is not allowed.
    info->SetStartType(ssAutomatic);  // unchanged: needs no lock
    QCOMPARE(ErrorOf([&] { info->SetStartType(ssManual); }),
             QString("Locking of the service manager not allowed!"));
  }
  // Read from the registration itself: a refused change must leave nothing half written.
  QVERIFY(platform::ServiceManager().QueryConfig(common::ServiceName).start_type ==
          platform::StartType::Auto);

  TServiceActions manager;
  // Must come before SetActive(true), because the setter throws on an active manager.
  manager.SetAllowLocking(true);
  manager.SetActive(true);
  TServiceInfo* info = manager.GetServiceByName(common::ServiceName);
  info->SetStartType(ssDisabled);
  QCOMPARE(info->StartType(), ssDisabled);
  // The lock is held only for the change itself and is given back by the time SetStartType()
  // returns.
  QVERIFY(!manager.Locked());
  QVERIFY(platform::ServiceManager().QueryConfig(common::ServiceName).start_type ==
          platform::StartType::Disabled);
  // A disabled service refuses to start; the manager's reason is passed on.
  QCOMPARE(ErrorOf([&] { info->ServiceStart(true); }),
           QString::fromStdString(platform::WindowsErrorMessage(platform::kErrorServiceDisabled)));
}

void ServiceActionsTest::WorkerRunsOffTheUiThreadAndEndsOnIt() {
  InstallWithSc();
  auto started = kivra_test::Run({kivra_test::BinPath("sc"), "start", common::ServiceName});
  QCOMPARE(started.exit_code, 0);
  QElapsedTimer running;
  running.start();
  // The worker starts in its constructor, so no start() follows, and it does its work with both
  // pointers null. It also deletes itself later, which is why it is watched through a QPointer and
  // not owned here.
  auto* worker = new TThreadGestioServei("stop", nullptr, nullptr);
  QPointer<TThreadGestioServei> alive(worker);
  // Either answer is right, since a quick worker may already be done when this line runs.
  QVERIFY(worker->isRunning() || worker->isFinished());
  QCOMPARE(worker->accio, QString("stop"));

  // Empty means the end has not been reported yet, which the wait below needs to tell apart from
  // an end on the wrong thread.
  std::optional<bool> ended_on_ui_thread;
  QString error = "not ended";
  connect(worker, &TThreadGestioServei::OnTerminate, this, [&](TThreadGestioServei* w) {
    ended_on_ui_thread = QThread::currentThread() == qApp->thread();
    error = w->ErrorText();
  });
  // The UI thread keeps serving events while the worker waits for the service.
  int ticks = 0;
  QTimer ticker;
  connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
  ticker.start(20);
  QTRY_VERIFY_WITH_TIMEOUT(ended_on_ui_thread.has_value(), 60000);
  // The full pace is one tick per 20 ms, so took / 40 is half of it. A stop of 2000 ms needs at
  // least 49 ticks, and one under 40 ms passes with none.
  const qint64 took = running.elapsed();
  QVERIFY(*ended_on_ui_thread);
  QCOMPARE(error, QString());
  // A stop may be quick or take a wait hint; either way the ticker kept going
  // at no less than half its pace while the worker ran.
  QVERIFY2(ticks >= took / 40 - 1, qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(took)));
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
          platform::ServiceState::Stopped);
  // It releases itself once its end has been handled.
  QTRY_VERIFY(alive.isNull());

  // An unknown action does nothing and fails nothing.
  auto* idle = new TThreadGestioServei("pause", nullptr, nullptr);
  std::optional<QString> idle_error;
  connect(idle, &TThreadGestioServei::OnTerminate, this,
          [&](TThreadGestioServei* w) { idle_error = w->ErrorText(); });
  QTRY_VERIFY(idle_error.has_value());
  QCOMPARE(*idle_error, QString());
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
          platform::ServiceState::Stopped);
}

void ServiceActionsTest::InstallFromAnotherFolderRegistersThatFolderVerbatim() {
  // Blanks and shell characters stay part of the one path: no shell sees it.
  auto odd = root_->path() / "other site; touch pwned $(id) 'q\"";
  std::filesystem::create_directories(odd);
  // Replaces the site folder set by init(), so the path that gets registered must come from here.
  QVERIFY(QDir::setCurrent(QString::fromStdString(odd.string())));

  TServicePanel panel;
  panel.show();
  RefreshNow(panel);
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  WaitForWorker(panel);
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  auto config = platform::ServiceManager().QueryConfig(common::ServiceName);
  QCOMPARE(QString::fromStdString(config.binary_path), QString::fromStdString(SitePath(odd)));
  // If the path were split at the semicolon by a shell, touch would leave this file in the current
  // folder. The folder above is checked as well.
  QVERIFY(!std::filesystem::exists(odd / "pwned"));
  QVERIFY(!std::filesystem::exists(root_->path() / "pwned"));
  QVERIFY(!std::filesystem::exists(odd / "Kivra_Orvane"));  // nothing checks it is there

  // A second click starts the program the path names; none is there.
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  WaitForWorker(panel);
  // Only the presence of an error is checked, since its wording is not part of what this test
  // fixes. The service stays registered and stopped.
  QVERIFY(!panel.LastWorkerError().isEmpty());
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
}

void ServiceActionsTest::ToolIsFoundBesideTheProgramThenOnThePath() {
  kivra_test::TempDir beside, on_path, empty;
  // Writes a small script and gives its owner all rights, among them the right to execute, so that
  // it can pass for a tool.
  auto tool = [](const std::filesystem::path& dir) {
    auto file = dir / "sc";
    kivra_test::WriteFile(file, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return QString::fromStdString(file.string());
  };
  QString beside_tool = tool(beside.path());
  QString path_tool = tool(on_path.path());
  QByteArray previous_path = qgetenv("PATH");
  // Only the test's folder: an installed kivra-sc in /usr/bin must not be found.
  qputenv("PATH", QByteArray::fromStdString(on_path.str()));
  // PATH holds a tool as well at this moment, so this shows that the one beside the program wins.
  QString found_beside = FindServiceTool(QString::fromStdString(beside.str()));
  // The given folder is empty, which leaves PATH as the only place to find one.
  QString found_on_path = FindServiceTool(QString::fromStdString(empty.str()));
  qputenv("PATH", QByteArray::fromStdString(empty.str()));
  QString found_nowhere = FindServiceTool(QString::fromStdString(empty.str()));
  // PATH belongs to the whole process. It is put back before the first comparison, because a
  // failed QCOMPARE returns at once and would leave the altered value to the tests that follow.
  qputenv("PATH", previous_path);

  QCOMPARE(found_beside, beside_tool);
  QCOMPARE(found_on_path, path_tool);
  QCOMPARE(found_nowhere, QString());

  // Installed, the tool is "kivra-sc" beside the program.
  kivra_test::TempDir installed;
  auto kivra_sc = installed.path() / "kivra-sc";
  kivra_test::WriteFile(kivra_sc, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(kivra_sc, std::filesystem::perms::owner_all);
  QCOMPARE(FindServiceTool(QString::fromStdString(installed.str())),
           QString::fromStdString(kivra_sc.string()));
  // The tests themselves run from the build's bin folder, beside the real tool.
  QCOMPARE(FindServiceTool(QCoreApplication::applicationDirPath()),
           QString::fromStdString(kivra_test::BinPath("sc")));
}

void ServiceActionsTest::PanelFollowsAStartFromTheTerminal() {
  InstallWithSc();
  TServicePanel panel;
  panel.show();
  RefreshNow(panel);
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  // No Refresh() follows this start: the panel has to notice the change by itself.
  QCOMPARE(kivra_test::Run({kivra_test::BinPath("sc"), "start", common::ServiceName}).exit_code, 0);
  // Read again on its own within its interval, while it shows.
  QTRY_VERIFY_WITH_TIMEOUT(panel.E_Service_Status->text() == "Running", 3000);
  ExpectPanel(panel, "Running", " service has been started.", "Stop");
  // The click then does what its caption says.
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  WaitForWorker(panel);
  QCOMPARE(panel.LastWorkerError(), QString());
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
          platform::ServiceState::Stopped);
}

void ServiceActionsTest::AClickOnAStaleCaptionDoesNothingButSaysSo() {
  InstallWithSc();
  TServicePanel panel;
  panel.show();
  RefreshNow(panel);
  ExpectPanel(panel, "Stopped", " service has been stopped.", "Start");
  // Started elsewhere before the panel's next reading: its caption still says Start.
  QCOMPARE(kivra_test::Run({kivra_test::BinPath("sc"), "start", common::ServiceName}).exit_code, 0);
  // sc returns at start pending; on a loaded machine running comes later.
  QTRY_VERIFY_WITH_TIMEOUT(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
                               platform::ServiceState::Running,
                           15000);
  QCOMPARE(panel.Btn_Service->text(), QString("Start"));
  // The click compares the present state with the one its caption was based on. They differ, so no
  // worker starts, and the panel takes over the new state and leaves a note instead.
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  QTRY_VERIFY(!panel.Reading());
  QVERIFY(!panel.WorkerRunning());
  ExpectPanel(panel, "Running", " service has been started.", "Stop");
  QVERIFY2(panel.L_Service_Note->text().startsWith("Nothing done: the service is Running now"),
           qPrintable(panel.L_Service_Note->text()));
  // Half a second for an action that might have begun after all; the service must still be running
  // afterwards.
  QTest::qWait(500);
  QVERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
          platform::ServiceState::Running);
}

// A service that never reports: what the window's close waits for ends within
// the manager's own limit, and the service is not left pending.
void ServiceActionsTest::ClosingWaitsForAStartThatTheManagerEnds() {
  // sleep stays alive but never reports a state, so the start remains pending until the manager
  // gives up on it. That is the longest wait a closing window can meet.
  auto r = kivra_test::Run({kivra_test::BinPath("sc"), "create", common::ServiceName,
                            "binPath=/bin/sleep 600", "start=auto"});
  QCOMPARE(r.exit_code, 0);
  TServicePanel panel;
  panel.show();
  RefreshNow(panel);
  QTest::mouseClick(panel.Btn_Service, Qt::LeftButton);
  QTRY_VERIFY(panel.WorkerRunning());
  // Waits until the start is really under way, so that the wait below begins in the middle of it
  // and not before it.
  QTRY_VERIFY(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
              platform::ServiceState::StartPending);
  QElapsedTimer clock;
  clock.start();
  // Returns true only if the worker ended within the given 40 seconds, which must therefore be
  // more than the manager's own limit for a start.
  QVERIFY(panel.WaitForWorker(40000));
  QVERIFY2(clock.elapsed() < 40000, qPrintable(QString::number(clock.elapsed())));
  // Killed by the manager: stopped as soon as the process has gone.
  QTRY_VERIFY_WITH_TIMEOUT(platform::ServiceManager().QueryStatus(common::ServiceName).state ==
                               platform::ServiceState::Stopped,
                           3000);
}

// Creates a QApplication before the tests run, which the widgets in them need.
QTEST_MAIN(ServiceActionsTest)
#include "service_actions_test.moc"
