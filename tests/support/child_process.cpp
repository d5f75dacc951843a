/*
 * Starts programs with posix_spawn, gathers their output in a log file and turns their end into
 * one integer status. The constructor spawns the child. Running() polls it without blocking and
 * stores the status once the child is reaped, while Wait() repeats that check through WaitUntil(),
 * and Stop() escalates from SIGTERM to SIGKILL. A stored status means the pid is no longer ours,
 * so later calls return it and send no signal. The Run helpers wrap one child in a temporary
 * folder and read its log before that folder goes.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace kivra_test {
namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
            const std::vector<std::string>& extra_env, const std::filesystem::path& stdin_file) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  std::vector<char*> args;
  // These pointers lead into argv's own strings, so argv must stay unchanged until posix_spawn
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& extra : extra_env) {
      auto eq = extra.find('=');
      // Compares the name including its '=': an extra "PATH=/x" replaces "PATH=/usr/bin" but
      // leaves "PATHS=1", which differs at the fifth character.
      if (entry.compare(0, eq + 1, extra, 0, eq + 1) == 0) overridden = true;
    }
    if (!overridden) env_store.push_back(entry);
  }
  for (const auto& extra : extra_env) env_store.push_back(extra);
  std::vector<char*> env;
  // Pointers are taken only once env_store is complete, since growing the vector could move the
  // strings.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, STDIN_FILENO, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of standard output: the duplicate shares its file offset, so the two
  // streams append to each other instead of overwriting.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that Stop() reaches any children it starts too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  // No PATH search takes place, so argv[0] must be a path. The error comes back as the return
  // value, not in errno.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: death by SIGKILL (9) gives 137, by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log_file,
                           std::vector<std::string> extra_env,
                           const std::filesystem::path& stdin_file)
    : log_file_(log_file) {
  pid_ = Spawn(argv, log_file, extra_env, stdin_file);
}

ChildProcess::~ChildProcess() {
  if (!status_) Stop(std::chrono::seconds(2));
}

std::string ChildProcess::Output() const {
  try {
    return ReadFile(log_file_);
  } catch (const std::exception&) {
    return {};
  }
}

bool ChildProcess::Running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // waitpid hands out a status only once, so it is kept here for every later call.
    status_ = DecodeStatus(status);
    return false;
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil(
             [&] {
               return Output().find(text) != std::string::npos ||
                      kill(pid_, 0) != 0;  // ended: give up early
             },
             timeout) &&
         Output().find(text) != std::string::npos;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Running(); }, timeout);
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // The negative pid addresses the whole process group, whose id equals the child's pid.
  kill(-pid_, SIGTERM);
  if (!Wait(grace)) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = DecodeStatus(status);
  }
  return *status_;
}

RunResult Run(const std::vector<std::string>& argv, std::vector<std::string> extra_env,
              std::chrono::milliseconds timeout) {
  TempDir dir;
  auto log = dir.path() / "out.log";
  ChildProcess child(argv, log, std::move(extra_env));
  RunResult result;
  auto status = child.Wait(timeout);
  // After a time-out the code comes from Stop(), for instance 143 if SIGTERM ended the program.
  result.exit_code = status ? *status : child.Stop();
  result.output = child.Output();
  return result;
}

RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                       std::vector<std::string> extra_env) {
  TempDir dir;
  // The file must be complete before the child opens it; the child then meets end of file right
  // after the input.
  WriteFile(dir.path() / "stdin", input);
  ChildProcess child(argv, dir.path() / "out.log", std::move(extra_env), dir.path() / "stdin");
  RunResult result;
  auto status = child.Wait(std::chrono::seconds(30));
  result.exit_code = status ? *status : child.Stop();
  result.output = child.Output();
  return result;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Testing before looking at the clock gives at least one check, even with a zero timeout. With
    // 50 ms and a 20 ms step, checks fall near 0, 20, 40 and 60 ms, and the last one can still
    // succeed.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string BinPath(const std::string& name) { return std::string(KIVRA_BIN_DIR) + "/" + name; }

}  // namespace kivra_test
