#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/registry_store_posix.h"
#include "platform/service_manager_posix.h"
#include "temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kName = "KivraTestService";
const std::string kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\KivraTestService";

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Never leave a detached service behind.
    try {
      auto status = platform::ServiceManager().QueryStatus(kName);
      if (status.pid > 0 && status.pid != getpid()) kill(status.pid, SIGKILL);
    } catch (const std::exception&) {
    }
  }

  static std::string ServicePath() { return kivra_test::BinPath("kivra_test_service"); }

  // sc's exit status carries the low 8 bits of the Windows code; the result
  // holds the code again, checked against the one the output names.
  static kivra_test::RunResult Sc(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kivra_test::BinPath("sc")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kivra_test::Run(argv, {}, seconds(40));
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex(R"(FAILED (\d+):)"))) {
      int code = std::stoi(m[1]);
      EXPECT_EQ(r.exit_code, code & 0xFF) << r.output;
      r.exit_code = code;
    } else if (r.output.rfind("DESCRIPTION:", 0) == 0) {
      EXPECT_EQ(r.exit_code, 1639 & 0xFF);
      r.exit_code = 1639;
    }
    return r;
  }

  static kivra_test::RunResult Service(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ServicePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivra_test::Run(argv, {}, seconds(20));
  }

  std::string Markers() const {
    try {
      return kivra_test::ReadFile(system_dir_.path() / "test_service.log");
    } catch (const std::exception&) {
      return {};
    }
  }
  bool WaitForMarker(const std::string& text) const {
    return kivra_test::WaitUntil([&] { return Markers().find(text) != std::string::npos; },
                                 seconds(10));
  }
  std::string EventLog() const {
    try {
      return kivra_test::ReadFile(system_dir_.path() / "eventlog" / "Application.log");
    } catch (const std::exception&) {
      return {};
    }
  }

  static bool WaitForState(const std::string& state_line) {
    return kivra_test::WaitUntil(
        [&] {
          return Sc({"query", kName}).output.find(state_line) != std::string::npos;
        },
        seconds(10), milliseconds(20));
  }

  void Install(const std::string& mode = "") {
    auto r = Service({"/install", "/silent"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (!mode.empty()) {
      platform::RegistryStore store(platform::RegistryStore::Mode::ReadWrite);
      platform::RegistryValue v;
      v.name = "TestMode";
      v.text = mode;
      store.SetValue(kKey, v);
    }
  }

  pid_t StartRunning() {
    auto r = Sc({"start", kName});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(WaitForState("STATE              : 4  RUNNING"));
    return platform::ServiceManager().QueryStatus(kName).pid;
  }

  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(ServiceTest, InstallSwitchesInEverySpellingRegisterAndRemoveTheService) {
  struct Case {
    std::vector<std::string> install;
    std::vector<std::string> uninstall;
    bool silent;
  };
  const std::vector<Case> cases = {
      {{"/install"}, {"/uninstall"}, false},
      {{"-INSTALL"}, {"-UNINSTALL"}, false},
      {{"/Install", "/SILENT"}, {"-uninstall", "-silent"}, true},
      {{"-install", "/Silent"}, {"/UnInstall", "/silent"}, true},
      {{"INSTALL"}, {"uninstall"}, false},
      {{"install", "SILENT"}, {"UNINSTALL", "silent"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install[0]);
    auto installed = Service(c.install);
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    EXPECT_EQ(installed.output, c.silent ? "" : "Service installed successfully\n");
    EXPECT_NE(Markers().find("after-install"), std::string::npos);

    auto qc = Sc({"qc", kName});
    EXPECT_EQ(qc.exit_code, 0) << qc.output;
    EXPECT_NE(qc.output.find("BINARY_PATH_NAME   : \"" + ServicePath() + "\"\n"), std::string::npos)
        << qc.output;
    EXPECT_NE(qc.output.find("START_TYPE         : 2   AUTO_START"), std::string::npos);
    EXPECT_NE(qc.output.find("DISPLAY_NAME       : Kivra Test Service\n"), std::string::npos);

    auto query = Sc({"query", kName});
    EXPECT_EQ(query.exit_code, 0);
    EXPECT_NE(query.output.find("SERVICE_NAME: KivraTestService"), std::string::npos);
    EXPECT_NE(query.output.find("STATE              : 1  STOPPED"), std::string::npos)
        << query.output;
    EXPECT_NE(query.output.find("WIN32_EXIT_CODE    : 1077  (0x435)"), std::string::npos);

    auto removed = Service(c.uninstall);
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    EXPECT_EQ(removed.output, c.silent ? "" : "Service uninstalled successfully\n");
    EXPECT_EQ(Sc({"query", kName}).exit_code, 1060);
  }
}

// A package keeps the program under /usr and links it from the service's
// folder; the registration must name the link, whose folder holds the data.
TEST_F(ServiceTest, InstallThroughALinkRegistersTheLinksPath) {
  std::filesystem::path folder = system_dir_.path() / "site";
  std::filesystem::create_directories(folder);
  std::filesystem::path link = folder / "kivra_test_service";
  std::filesystem::create_symlink(ServicePath(), link);
  auto installed = kivra_test::Run({link.string(), "INSTALL", "SILENT"}, {}, seconds(20));
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  auto qc = Sc({"qc", kName});
  EXPECT_NE(qc.output.find("BINARY_PATH_NAME   : \"" + link.string() + "\"\n"), std::string::npos)
      << qc.output;
  auto started = Sc({"start", kName});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_TRUE(WaitForMarker("execute thread=service"));
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
}

// Called through a link by a relative path or by name on the search path, as
// the steps without the package do, the registration names the link too.
TEST_F(ServiceTest, InstallThroughALinkCalledRelativeOrByNameRegistersTheLink) {
  std::filesystem::path folder = system_dir_.path() / "site";
  std::filesystem::create_directories(folder);
  std::filesystem::path link = folder / "kivra_test_service";
  std::filesystem::create_symlink(ServicePath(), link);
  struct Case {
    const char* how;
    std::string command;
    std::vector<std::string> env;
  } cases[] = {
      {"relative", "cd \"$1\" && ./kivra_test_service INSTALL SILENT", {}},
      {"by name",
       "kivra_test_service INSTALL SILENT",
       {"PATH=" + folder.string() + ":/usr/bin:/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto installed =
        kivra_test::Run({"/bin/sh", "-c", c.command, "sh", folder.string()}, c.env, seconds(20));
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    auto qc = Sc({"qc", kName});
    EXPECT_NE(qc.output.find("BINARY_PATH_NAME   : \"" + link.string() + "\"\n"), std::string::npos)
        << qc.output;
    ASSERT_EQ(Sc({"delete", kName}).exit_code, 0);
  }
}

TEST_F(ServiceTest, InstallAndUninstallFailuresAreReported) {
  Install();
  auto again = Service({"/install", "/silent"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("Service \"Kivra Test Service\" failed to install with error: "
                              "\"The specified service already exists.\""),
            std::string::npos)
      << again.output;
  ASSERT_EQ(Service({"/uninstall", "/silent"}).exit_code, 0);
  auto missing = Service({"/uninstall"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("The specified service does not exist as an installed service."),
            std::string::npos);
}

TEST_F(ServiceTest, OtherWordsAreRefusedWithoutStartingTheService) {
  for (const auto& word : {"/installation", "silently", "--bogus", "-d"}) {
    auto r = Service({word});
    EXPECT_EQ(r.exit_code, 2) << word;
    EXPECT_NE(r.output.find(std::string("ERROR: unknown switch \"") + word + "\""),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("usage: kivra_test_service [INSTALL | UNINSTALL] [SILENT]"),
              std::string::npos)
        << r.output;
  }
  EXPECT_EQ(Markers().find("execute"), std::string::npos) << "the service ran";
  EXPECT_EQ(Sc({"query", kName}).exit_code, 1060);
}

TEST_F(ServiceTest, HelpPrintsUsageAndRunsNothing) {
  for (const auto& word : {"--help", "/?", "-h", "/HELP"}) {
    auto r = kivra_test::Run({ServicePath(), word}, {}, seconds(20));
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.output.rfind("usage: kivra_test_service [INSTALL | UNINSTALL] [SILENT]\n", 0), 0u)
        << r.output;
  }
  EXPECT_EQ(Markers().find("execute"), std::string::npos) << "the service ran";
}

TEST_F(ServiceTest, ScHelpGoesToStandardOutputAndSucceeds) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{}, "SC is a command line program"},
      {{"/?"}, "SC is a command line program"},
      {{"--help"}, "create----------Creates a service."},
      {{"start", "/?"},
       "DESCRIPTION:\n        Starts a service running.\nUSAGE:\n        sc start [service "
       "name]\n"},
      {{"create", "/?"}, " start= <auto|delayed-auto|demand|disabled>"},
      {{"query", kName, "/?"}, "sc query [service name]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kivra_test::BinPath("sc")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kivra_test::Run(argv, {}, seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
  }
}

TEST_F(ServiceTest, StartRunsExecuteInServiceThreadAndStopRunsStopHandler) {
  Install();
  auto started = Sc({"start", kName});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  EXPECT_TRUE(std::regex_search(started.output, std::regex(R"(PID\s+: [1-9]\d*)")))
      << started.output;
  ASSERT_TRUE(WaitForState("STATE              : 4  RUNNING"));
  auto running = Sc({"query", kName});
  EXPECT_NE(running.output.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos);
  EXPECT_NE(running.output.find("CHECKPOINT         : 0x0"), std::string::npos);
  EXPECT_NE(running.output.find("WAIT_HINT          : 0x0"), std::string::npos);
  ASSERT_TRUE(WaitForMarker("execute thread=service"));
  ASSERT_TRUE(WaitForMarker("service-timer thread=service"));
  pid_t pid = platform::ServiceManager().QueryStatus(kName).pid;
  ASSERT_GT(pid, 0);

  auto twice = Sc({"start", kName});
  EXPECT_EQ(twice.exit_code, 1056);
  EXPECT_EQ(twice.output,
            "[SC] StartService FAILED 1056:\n\nAn instance of the service is already "
            "running.\n\n");

  auto stopping = Sc({"stop", kName});
  EXPECT_EQ(stopping.exit_code, 0) << stopping.output;
  EXPECT_NE(stopping.output.find("STATE              : 3  STOP_PENDING"), std::string::npos)
      << stopping.output;
  ASSERT_TRUE(WaitForState("STATE              : 1  STOPPED"));
  EXPECT_NE(Markers().find("stop thread=service"), std::string::npos);
  EXPECT_NE(Markers().find("execute end"), std::string::npos);
  EXPECT_FALSE(platform::ProcessIdentity::Of(pid).has_value());
  EXPECT_NE(Sc({"query", kName}).output.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos);

  auto not_started = Sc({"stop", kName});
  EXPECT_EQ(not_started.exit_code, 1062);
  EXPECT_EQ(not_started.output,
            "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n");
}

TEST_F(ServiceTest, WaitingFollowsCheckpointAndWaitHintRules) {
  Install();
  platform::ServiceManager manager;
  manager.Start(kName);
  int sleeps = 0;
  auto count = [&](milliseconds hint) {
    ++sleeps;
    EXPECT_GT(hint.count(), 0);
    // Most of the hint, as the rule allows: a loaded machine may need it.
    std::this_thread::sleep_for(std::min(hint, milliseconds(1000)));
  };
  EXPECT_TRUE(manager.WaitForState(kName, platform::ServiceState::Running, count));
  manager.Stop(kName);
  EXPECT_TRUE(manager.WaitForState(kName, platform::ServiceState::Stopped, count));
  EXPECT_EQ(manager.QueryStatus(kName).state, platform::ServiceState::Stopped);
}

TEST_F(ServiceTest, WaitingGivesUpWhenCheckpointDoesNotMove) {
  Install();
  // A live process (this one) reporting start pending without progress.
  platform::ServiceStatusFile file(kName);
  platform::StoredServiceStatus record;
  record.status.state = platform::ServiceState::StartPending;
  record.status.checkpoint = 3;
  record.status.wait_hint = 100;
  record.process = platform::ProcessIdentity::Self();
  record.status.pid = record.process.pid;
  file.Write(record);
  platform::ServiceManager manager;
  std::vector<milliseconds> hints;
  auto no_progress = [&](milliseconds hint) { hints.push_back(hint); };
  EXPECT_FALSE(manager.WaitForState(kName, platform::ServiceState::Running, no_progress));
  EXPECT_EQ(hints, std::vector<milliseconds>{milliseconds(100)});

  hints.clear();
  auto progress = [&](milliseconds hint) {
    hints.push_back(hint);
    record.status.checkpoint += 1;
    record.status.wait_hint = 0;  // the waiter then sleeps 5000 ms
    if (hints.size() == 3) record.status.state = platform::ServiceState::Running;
    file.Write(record);
  };
  EXPECT_TRUE(manager.WaitForState(kName, platform::ServiceState::Running, progress));
  EXPECT_EQ(hints,
            (std::vector<milliseconds>{milliseconds(100), milliseconds(5000), milliseconds(5000)}));
}

TEST_F(ServiceTest, KilledServiceCountsAsStoppedAndStartsAgain) {
  Install();
  pid_t pid = StartRunning();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState("STATE              : 1  STOPPED"));
  auto query = Sc({"query", kName});
  EXPECT_NE(query.output.find("WIN32_EXIT_CODE    : 1067  (0x42b)"), std::string::npos)
      << query.output;
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 1062);
  EXPECT_GT(StartRunning(), 0);
}

TEST_F(ServiceTest, ProcessIdReusedByAnotherProgramIsNotTheService) {
  Install();
  kivra_test::ChildProcess sleeper({"/bin/sleep", "30"}, system_dir_.path() / "sleep.out");
  auto other = platform::ProcessIdentity::Of(sleeper.pid());
  ASSERT_TRUE(other.has_value());

  struct Case {
    const char* name;
    std::uint64_t start_time;
    std::string boot_id;
    std::string command;
    const char* state;
  };
  const Case cases[] = {
      {"same process", other->start_time, other->boot_id, other->command,
       "STATE              : 4  RUNNING"},
      // A unit's sandbox in a container is shown another boot id than the tools.
      {"same process, another boot id seen", other->start_time, "another-boot", other->command,
       "STATE              : 4  RUNNING"},
      {"same process, an older record without its name", other->start_time, other->boot_id, "",
       "STATE              : 4  RUNNING"},
      {"pid reused by a later process", other->start_time + 1, other->boot_id, other->command,
       "STATE              : 1  STOPPED"},
      {"pid and start time of another program", other->start_time, other->boot_id, "Kivra_Orvane",
       "STATE              : 1  STOPPED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StoredServiceStatus record;
    record.status.state = platform::ServiceState::Running;
    record.status.controls_accepted = platform::kServiceAcceptStop;
    record.process = *other;
    record.process.start_time = c.start_time;
    record.process.boot_id = c.boot_id;
    record.process.command = c.command;
    record.status.pid = other->pid;
    record.reported_by_service = true;
    platform::ServiceStatusFile(kName).Write(record);
    EXPECT_NE(Sc({"query", kName}).output.find(c.state), std::string::npos);
  }
  // Stopping the "service" must not signal the program that got its pid.
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 1062);
  EXPECT_TRUE(sleeper.Running());
}

TEST_F(ServiceTest, ExecuteExceptionBecomesEventLogErrorAndServiceStops) {
  Install("execute-throws");
  EXPECT_EQ(Sc({"start", kName}).exit_code, 0);
  ASSERT_TRUE(WaitForState("STATE              : 1  STOPPED"));
  EXPECT_NE(EventLog().find(" Error KivraTestService Service failed on execute: execute "
                            "exploded\n"),
            std::string::npos)
      << EventLog();
  EXPECT_NE(Sc({"query", kName}).output.find("WIN32_EXIT_CODE    : 1064"), std::string::npos);
}

TEST_F(ServiceTest, MainThreadTimerExceptionBecomesEventLogErrorAndTimerGoesOn) {
  Install("main-timer-throws");
  StartRunning();
  ASSERT_TRUE(WaitForMarker("main-timer tick 3 thread=main"));
  EXPECT_NE(Markers().find("main-timer tick 1 thread=main"), std::string::npos);
  EXPECT_NE(EventLog().find(" Error KivraTestService main timer exploded\n"), std::string::npos)
      << EventLog();
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
  EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
}

TEST_F(ServiceTest, StopHandlerMayRefuseAndMayEndTheProcessAtOnce) {
  {
    SCOPED_TRACE("refuse-stop");
    Install("refuse-stop");
    StartRunning();
    EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
    ASSERT_TRUE(WaitForMarker("stop refused"));
    EXPECT_TRUE(WaitForState("STATE              : 4  RUNNING"));
    EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
    EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
    ASSERT_EQ(Service({"/uninstall", "/silent"}).exit_code, 0);
  }
  {
    SCOPED_TRACE("exit-in-stop");
    Install("exit-in-stop");
    StartRunning();
    EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
    EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
    // Ending the process from the stop handler is a clean stop, not a crash.
    EXPECT_NE(Sc({"query", kName}).output.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos);
  }
}

TEST_F(ServiceTest, StopEndsAServiceWhoseThreadIsStuck) {
  Install("stuck-execute");
  pid_t pid = StartRunning();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
  EXPECT_TRUE(kivra_test::WaitUntil([&] { return kill(pid, 0) != 0; }, seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
  EXPECT_NE(Sc({"query", kName}).output.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos);
  EXPECT_TRUE(WaitForMarker("stop thread="));
}

TEST_F(ServiceTest, PauseAndContinueOnlyWhereAccepted) {
  {
    SCOPED_TRACE("not pausable");
    Install();
    StartRunning();
    auto r = Sc({"pause", kName});
    EXPECT_EQ(r.exit_code, 1052) << r.output;
    EXPECT_NE(r.output.find("[SC] ControlService FAILED 1052:"), std::string::npos) << r.output;
    EXPECT_TRUE(WaitForState("STATE              : 4  RUNNING"));
    EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
    EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
    ASSERT_EQ(Service({"/uninstall", "/silent"}).exit_code, 0);
  }
  Install("pausable");
  EXPECT_EQ(Sc({"pause", kName}).exit_code, 1062) << "not started";
  StartRunning();
  EXPECT_NE(Sc({"query", kName}).output.find("(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)"),
            std::string::npos);
  auto pause = Sc({"pause", kName});
  EXPECT_EQ(pause.exit_code, 0) << pause.output;
  EXPECT_NE(pause.output.find("STATE              : 6  PAUSE_PENDING"), std::string::npos);
  EXPECT_TRUE(WaitForState("STATE              : 7  PAUSED"));
  EXPECT_TRUE(WaitForMarker("pause thread=service"));
  EXPECT_EQ(Sc({"pause", kName}).exit_code, 0) << "pausing a paused service does nothing";
  auto resume = Sc({"continue", kName});
  EXPECT_EQ(resume.exit_code, 0) << resume.output;
  EXPECT_TRUE(WaitForState("STATE              : 4  RUNNING"));
  EXPECT_TRUE(WaitForMarker("continue thread=service"));
  // A paused service stops too.
  EXPECT_EQ(Sc({"pause", kName}).exit_code, 0);
  EXPECT_TRUE(WaitForState("STATE              : 7  PAUSED"));
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
  EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
}

TEST_F(ServiceTest, ForegroundSecondInstanceIsRefused) {
  Install();
  StartRunning();
  auto second = Service({});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.output.find("An instance of the service is already running."),
            std::string::npos);
  EXPECT_EQ(Sc({"query", kName}).output.find("4  RUNNING") != std::string::npos, true);
}

// A systemd unit's sandbox hides the first copy's process from the second, so
// its record reads as that of a process gone: the second copy still must not run.
TEST_F(ServiceTest, SecondInstanceIsRefusedWhenTheRecordShowsTheFirstGone) {
  Install();
  StartRunning();
  const auto record_path = platform::ServiceStatusFile(kName).Path();
  const std::string record = kivra_test::ReadFile(record_path);
  kivra_test::WriteFile(record_path, std::regex_replace(record, std::regex("pid_start_time=\\d+"),
                                                        "pid_start_time=1"));
  ASSERT_NE(Sc({"query", kName}).output.find("1  STOPPED"), std::string::npos);

  auto second = Service({});
  kivra_test::WriteFile(record_path, record);
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("An instance of the service is already running."),
            std::string::npos);
  EXPECT_NE(Sc({"query", kName}).output.find("4  RUNNING"), std::string::npos);
}

TEST_F(ServiceTest, ScReportsFailuresWithWindowsCodes) {
  const std::string missing =
      "\n\nThe specified service does not exist as an installed service.\n\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"query", "Nope"}, 1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:" + missing},
      {{"start", "Nope"}, 1060, "[SC] StartService: OpenService FAILED 1060:" + missing},
      {{"stop", "Nope"}, 1060, "[SC] OpenService FAILED 1060:" + missing},
      {{"qc", "Nope"}, 1060, "[SC] OpenService FAILED 1060:" + missing},
      {{"delete", "Nope"}, 1060, "[SC] OpenService FAILED 1060:" + missing},
      {{"create", "A"}, 1639, ""},
      {{"create", "A", "binPath="}, 1639, ""},
      {{"create", "A", "binPath=", "/x", "start=", "sometimes"}, 1639, ""},
      {{"frobnicate", "A"}, 1639, ""},
      {{"create", "bad/name", "binPath=", "/x"},
       123,
       "[SC] CreateService FAILED 123:\n\nThe filename, directory name, or volume label syntax "
       "is incorrect.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = Sc(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.output;
    if (!c.output.empty()) {
      EXPECT_EQ(r.output, c.output);
    }
  }
}

TEST_F(ServiceTest, ScCreateAcceptsBothOptionFormsAndChecksStart) {
  auto created = Sc({"create", "Other", "binPath=/no/such/program", "start=", "demand",
                     "DisplayName=", "Other Service"});
  EXPECT_EQ(created.exit_code, 0) << created.output;
  EXPECT_EQ(created.output, "[SC] CreateService SUCCESS\n");
  auto qc = Sc({"qc", "other"});
  EXPECT_NE(qc.output.find("BINARY_PATH_NAME   : /no/such/program\n"), std::string::npos)
      << qc.output;
  EXPECT_NE(qc.output.find("START_TYPE         : 3   DEMAND_START"), std::string::npos);
  EXPECT_NE(qc.output.find("DISPLAY_NAME       : Other Service\n"), std::string::npos);
  EXPECT_EQ(Sc({"start", "Other"}).exit_code, 2);

  auto exists = Sc({"create", "OTHER", "binPath=", "/bin/true"});
  EXPECT_EQ(exists.exit_code, 1073);
  EXPECT_EQ(exists.output,
            "[SC] CreateService FAILED 1073:\n\nThe specified service already exists.\n\n");

  EXPECT_EQ(Sc({"create", "Quick", "binPath=", "/bin/true"}).exit_code, 0);
  EXPECT_EQ(Sc({"start", "Quick"}).exit_code, 1067);
  EXPECT_NE(Sc({"query", "Quick"}).output.find("1  STOPPED"), std::string::npos);

  EXPECT_EQ(Sc({"create", "Off", "binPath=", "/bin/true", "start=", "disabled"}).exit_code, 0);
  EXPECT_EQ(Sc({"start", "Off"}).exit_code, 1058);
  EXPECT_EQ(Sc({"delete", "Off"}).output, "[SC] DeleteService SUCCESS\n");
  EXPECT_EQ(Sc({"qc", "Off"}).exit_code, 1060);
}

TEST_F(ServiceTest, DeletingRunningServiceRemovesItOnceStopped) {
  Install();
  StartRunning();
  EXPECT_EQ(Sc({"delete", kName}).exit_code, 0);
  EXPECT_NE(Sc({"query", kName}).output.find("4  RUNNING"), std::string::npos);
  EXPECT_EQ(Sc({"start", kName}).exit_code, 1072);
  EXPECT_EQ(Sc({"delete", kName}).exit_code, 1072);
  EXPECT_EQ(Sc({"stop", kName}).exit_code, 0);
  EXPECT_TRUE(kivra_test::WaitUntil(
      [&] {
        return Sc({"query", kName}).exit_code == 1060;
      },
      seconds(10)));
  EXPECT_EQ(Service({"/install", "/silent"}).exit_code, 0);
}

TEST_F(ServiceTest, StateFilesHaveNoWorldAccess) {
  Install();
  StartRunning();
  for (const auto& path :
       {system_dir_.path() / "services", platform::ServiceStatusFile(kName).Path()}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0077, 0u) << path;
  }
}

TEST_F(ServiceTest, StartedServiceGetsTheManagersEnvironmentNotTheCallers) {
  Install("dump-environment");
  const std::vector<std::string> callers = {"http_proxy=http://127.0.0.1:9",
                                            "HTTPS_PROXY=http://127.0.0.1:9",
                                            "ALL_PROXY=socks5://127.0.0.1:9",
                                            "no_proxy=",
                                            "TZ=Pacific/Kiritimati",
                                            "LANG=xx_XX.UTF-8",
                                            "LC_ALL=xx_XX.UTF-8",
                                            "HOME=/nowhere",
                                            "LD_LIBRARY_PATH=/nowhere",
                                            "PATH=/caller/bin:/usr/bin:/bin",
                                            "KIVRA_SERVICE_TIME_DIVISOR=7"};
  auto started = kivra_test::Run({kivra_test::BinPath("sc"), "start", kName}, callers, seconds(40));
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(WaitForMarker("execute thread=service")) << Markers();

  std::map<std::string, std::string> env;
  std::istringstream lines(Markers());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("env ", 0) != 0) continue;
    auto eq = line.find('=');
    env[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  EXPECT_EQ(env["KIVRA_SYSTEM_DIR"], std::filesystem::absolute(system_dir_.path()).string());
  EXPECT_EQ(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(env["KIVRA_SERVICE_TIME_DIVISOR"], "7");
  for (const auto& [name, value] : env) {
    bool locale = name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
    bool known = locale || name == "KIVRA_SYSTEM_DIR" || name == "PATH" ||
                 name == "KIVRA_SERVICE_TIME_DIVISOR" ||
                 name.find("SAN_OPTIONS") != std::string::npos;
    EXPECT_TRUE(known) << name << "=" << value;
    // The locale is the system's, never the one the caller's shell had.
    if (locale) {
      EXPECT_NE(value, "xx_XX.UTF-8") << name;
    }
  }
}

TEST_F(ServiceTest, ScCreateRefusesANameTheStoreCannotHoldAndLeavesNothing) {
  const std::string invalid =
      "[SC] CreateService FAILED 123:\n\nThe filename, directory name, or volume label syntax is "
      "incorrect.\n\n";
  for (std::size_t length : {platform::kMaxServiceNameBytes + 1, std::size_t{250}, std::size_t{255},
                             std::size_t{256}, std::size_t{300}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    auto r = Sc({"create", name, "binPath=", "/bin/true"});
    EXPECT_EQ(r.exit_code, 123) << r.output;
    EXPECT_EQ(r.output, invalid);
    platform::RegistryStore store(platform::RegistryStore::Mode::ReadOnly);
    EXPECT_FALSE(store.KeyExists(platform::ServiceManager::ServicesKey() + "\\" + name));
    EXPECT_EQ(Sc({"delete", name}).exit_code, 123);
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(system_dir_.path() / "services", ec) || ec);

  // The longest name the store holds goes through the whole life of a service.
  const std::string longest(platform::kMaxServiceNameBytes, 'n');
  EXPECT_EQ(Sc({"create", longest, "binPath=", "/bin/true"}).output,
            "[SC] CreateService SUCCESS\n");
  EXPECT_EQ(Sc({"start", longest}).exit_code, 1067);
  EXPECT_EQ(Sc({"delete", longest}).output, "[SC] DeleteService SUCCESS\n");
  EXPECT_EQ(Sc({"qc", longest}).exit_code, 1060);
}

TEST_F(ServiceTest, ScReportsAStoreItCannotWriteWithoutAbortingOrRegistering) {
  // A file where the status folder belongs: every status record fails.
  kivra_test::WriteFile(system_dir_.path() / "services", "not a folder");
  auto r = kivra_test::Run({kivra_test::BinPath("sc"), "create", "Other", "binPath=", "/bin/true"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output.rfind("[SC] ", 0), 0u) << r.output;
  platform::RegistryStore store(platform::RegistryStore::Mode::ReadOnly);
  EXPECT_FALSE(store.KeyExists(platform::ServiceManager::KeyOf("Other")));
  EXPECT_EQ(Sc({"query", "Other"}).exit_code, 1060);
}

TEST(ImagePathTest, ParsesIntoArgumentVector) {
  kivra_test::ScopedSystemDir dir;
  auto spaced = dir.path() / "with space";
  kivra_test::WriteFile(spaced, "");
  struct Case {
    std::string image_path;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"\"/opt/kivra/Kivra_Orvane\"", {"/opt/kivra/Kivra_Orvane"}},
      {"\"/opt/my dir/svc\" -a \"b c\" d\\\"e", {"/opt/my dir/svc", "-a", "b c", "d\"e"}},
      {"/opt/svc arg1  arg2", {"/opt/svc", "arg1", "arg2"}},
      {spaced.string(), {spaced.string()}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParseImagePath(c.image_path), c.argv) << c.image_path;
  }
}

}  // namespace
