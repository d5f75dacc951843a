#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivra_test {

// A program started with an argument vector (never a shell). Its standard
// output and error go to one log file that tests can read. The process is
// killed when the object goes away.
class ChildProcess {
 public:
  // Standard input is `stdin_file`, or /dev/null when empty.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log_file,
               std::vector<std::string> extra_env = {},
               const std::filesystem::path& stdin_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const;

  // Waits until the output holds `text`; false on time-out or if the process ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  // Sends SIGTERM and waits; SIGKILL after the grace period. Returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the process to end by itself; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_file_;
};

// Runs a program to its end and returns exit code and combined output.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult Run(const std::vector<std::string>& argv, std::vector<std::string> extra_env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same with `input` on standard input.
RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                       std::vector<std::string> extra_env = {});

// Polls `condition` until it holds or the time runs out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Path of a program built into <build>/bin.
std::string BinPath(const std::string& name);

}  // namespace kivra_test
