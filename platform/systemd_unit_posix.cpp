#include "platform/systemd_unit_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/service_error.h"

namespace platform {
namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr int kAnswerTimeoutMs = 5000;

bool SystemdRuns() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

bool IsUnitName(const std::string& name) {
  if (name.size() <= 8 || name.size() > 255 || name.compare(name.size() - 8, 8, ".service") != 0) {
    return false;
  }
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':' ||
          c == '\\')) {
      return false;
    }
  }
  return name[0] != '-';
}

// systemctl's output, run by argument vector with a fixed environment; nullopt
// when it cannot run, fails or does not answer in time.
std::optional<std::string> RunSystemctl(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char env_pager[] = "SYSTEMD_PAGER=";
  char* envp[] = {env_path, env_pager, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDERR_FILENO);
    }
    dup2(out[1], STDOUT_FILENO);
    execve(args[0], args.data(), envp);
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 65536) text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

std::string ServiceUnitOfCgroup(const std::string& cgroup_text) {
  // cgroup v2: "0::/system.slice/kivra-orvane.service"; v1 lines name it too.
  std::istringstream lines(cgroup_text);
  std::string line;
  while (std::getline(lines, line)) {
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string last = line.substr(slash + 1);
    if (IsUnitName(last)) return last;
  }
  return {};
}

std::string SystemdUnitOfSelf() {
  // systemd gives every process it starts for a unit an invocation id; a
  // process started otherwise (by the service tools) has none.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return {};
  std::ifstream in("/proc/self/cgroup");
  std::ostringstream text;
  text << in.rdbuf();
  return ServiceUnitOfCgroup(text.str());
}

SystemdUnitState ParseSystemdShow(const std::string& text) {
  SystemdUnitState state;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (name == "ActiveState") state.active = value;
    if (name == "SubState") state.sub = value;
    if (name == "MainPID") {
      try {
        state.main_pid = static_cast<pid_t>(std::stol(value));
      } catch (const std::exception&) {
        state.main_pid = 0;
      }
    }
  }
  return state;
}

std::optional<SystemdUnitState> QuerySystemdUnit(const std::string& unit) {
  if (!IsUnitName(unit) || !SystemdRuns()) return std::nullopt;
  auto text = RunSystemctl({kSystemctl, "show", "--property=ActiveState", "--property=SubState",
                            "--property=MainPID", "--", unit});
  if (!text) return std::nullopt;
  SystemdUnitState state = ParseSystemdShow(*text);
  if (state.active.empty()) return std::nullopt;
  return state;
}

ServiceStatus StatusFromSystemd(const StoredServiceStatus& record, const SystemdUnitState& unit) {
  ServiceStatus s;
  s.type = record.status.type;
  const bool reported_by_it =
      unit.main_pid > 0 && unit.main_pid == record.process.pid && record.reported_by_service;
  if (unit.active == "active" || unit.active == "reloading") {
    if (reported_by_it && record.status.state != ServiceState::Stopped) {
      s = record.status;
      s.pid = unit.main_pid;
      return s;
    }
    // systemd runs a process that has not reported yet.
    s.state = ServiceState::StartPending;
    s.pid = unit.main_pid;
    return s;
  }
  if (unit.active == "activating") {
    s.state = ServiceState::StartPending;
    s.pid = unit.main_pid;
    return s;
  }
  if (unit.active == "deactivating") {
    s.state = ServiceState::StopPending;
    s.pid = unit.main_pid;
    return s;
  }
  // inactive, failed, maintenance: not running.
  s.state = ServiceState::Stopped;
  if (unit.active == "failed") {
    s.win32_exit_code = kErrorProcessAborted;
  } else if (record.status.state == ServiceState::Stopped ||
             record.status.state == ServiceState::StopPending) {
    s.win32_exit_code = record.status.win32_exit_code;
    s.service_exit_code = record.status.service_exit_code;
  } else {
    s.win32_exit_code = kErrorProcessAborted;  // ended without its last word
  }
  return s;
}

}  // namespace platform
