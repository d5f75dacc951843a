// The service's state where systemd runs it: systemd's word, with what the
// service itself reported where systemd runs the process that reported it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/systemd_unit_posix.h"

namespace {

using platform::ServiceState;

TEST(SystemdUnitTest, TheUnitIsTheCgroupsLastPartWhenItIsAService) {
  struct Case {
    const char* cgroup;
    const char* unit;
  } cases[] = {
      {"0::/system.slice/kivra-orvane.service\n", "kivra-orvane.service"},
      {"12:pids:/system.slice/kivra-orvane.service\n1:name=systemd:/system.slice/"
       "kivra-orvane.service\n",
       "kivra-orvane.service"},
      {"0::/user.slice/user-0.slice/session-4.scope\n", ""},
      {"0::/\n", ""},
      {"0::/system.slice/-bad.service\n", ""},
      {"0::/system.slice/a;b.service\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ServiceUnitOfCgroup(c.cgroup), c.unit) << c.cgroup;
  }
}

TEST(SystemdUnitTest, ShowsPropertiesAreRead) {
  auto state = platform::ParseSystemdShow("MainPID=4242\nActiveState=active\nSubState=running\n");
  EXPECT_EQ(state.active, "active");
  EXPECT_EQ(state.sub, "running");
  EXPECT_EQ(state.main_pid, 4242);
  EXPECT_EQ(platform::ParseSystemdShow("MainPID=x\n").main_pid, 0);
}

TEST(SystemdUnitTest, SystemdsStateWinsOverTheRecordsProcessView) {
  platform::StoredServiceStatus running;
  running.status.state = ServiceState::Running;
  running.status.controls_accepted = platform::kServiceAcceptStop;
  running.process.pid = 4242;
  running.reported_by_service = true;
  running.systemd_unit = "kivra-orvane.service";
  platform::StoredServiceStatus paused = running;
  paused.status.state = ServiceState::Paused;
  platform::StoredServiceStatus stopping = running;
  stopping.status.state = ServiceState::StopPending;
  struct Case {
    const char* name;
    const platform::StoredServiceStatus& record;
    platform::SystemdUnitState unit;
    ServiceState state;
    std::uint32_t exit_code;
    std::uint32_t controls;
  } cases[] = {
      {"running, as reported",
       running,
       {"active", "running", 4242},
       ServiceState::Running,
       0,
       platform::kServiceAcceptStop},
      {"paused, as reported",
       paused,
       {"active", "running", 4242},
       ServiceState::Paused,
       0,
       platform::kServiceAcceptStop},
      {"a new process not yet reported",
       running,
       {"active", "running", 5000},
       ServiceState::StartPending,
       0,
       0},
      {"restarting after a failure",
       running,
       {"activating", "auto-restart", 0},
       ServiceState::StartPending,
       0,
       0},
      {"stopping",
       running,
       {"deactivating", "stop-sigterm", 4242},
       ServiceState::StopPending,
       0,
       0},
      {"failed", running, {"failed", "failed", 0}, ServiceState::Stopped, 1067, 0},
      {"gone without a last word",
       running,
       {"inactive", "dead", 0},
       ServiceState::Stopped,
       1067,
       0},
      {"stopped after its last word",
       stopping,
       {"inactive", "dead", 0},
       ServiceState::Stopped,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceStatus s = platform::StatusFromSystemd(c.record, c.unit);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.win32_exit_code, c.exit_code);
    EXPECT_EQ(s.controls_accepted, c.controls);
  }
}

// No systemd here, or a name that is no unit: the record decides.
TEST(SystemdUnitTest, NoAnswerWithoutSystemdOrForANameThatIsNoUnit) {
  EXPECT_FALSE(platform::QuerySystemdUnit("--user.service").has_value());
  EXPECT_FALSE(platform::QuerySystemdUnit("kivra-orvane").has_value());
  if (!std::filesystem::is_directory("/run/systemd/system")) {
    EXPECT_FALSE(platform::QuerySystemdUnit("kivra-orvane.service").has_value());
  }
}

}  // namespace
