#include "platform/service_status_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/service_error.h"
#include "platform/system_dir.h"
#include "platform/text.h"

namespace platform {
namespace {

std::string ReadSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string& BootId() {
  static const std::string id = [] {
    std::string text = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

// Fields 2 (command), 3 (state) and 22 (start time) of /proc/<pid>/stat. The
// command name may hold blanks and parentheses, so fields are counted from the
// last ')'.
bool ReadStat(pid_t pid, std::string& command, char& state, std::uint64_t& start_time) {
  std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  command = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) state = field.empty() ? '?' : field[0];
    if (index == 22) {
      try {
        start_time = std::stoull(field);
      } catch (const std::exception&) {
        return false;
      }
      return true;
    }
  }
  return false;
}

// A field of the record is one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::uint32_t ToU32(const std::string& text) {
  try {
    return static_cast<std::uint32_t>(std::stoul(text));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::optional<ProcessIdentity> ProcessIdentity::Of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char state = '?';
  std::uint64_t start = 0;
  std::string command;
  if (!ReadStat(pid, command, state, start) || state == 'Z' || state == 'X') return std::nullopt;
  return ProcessIdentity{pid, start, BootId(), command};
}

ProcessIdentity ProcessIdentity::Self() {
  auto self = Of(getpid());
  return self ? *self : ProcessIdentity{getpid(), 0, BootId(), {}};
}

bool ProcessIdentity::Alive() const {
  auto now = Of(pid);
  return now && now->start_time == start_time && (command.empty() || now->command == command);
}

void CheckServiceName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= kMaxServiceNameBytes && name != "." && name != "..";
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ok = false;
  }
  if (!ok) throw ServiceError(kErrorInvalidName);
}

std::filesystem::path ServiceStatusFile::Folder() { return SystemDir() / "services"; }

ServiceStatusFile::ServiceStatusFile(const std::string& service_name) {
  CheckServiceName(service_name);
  // Service names compare without regard to case, so their files do too.
  std::string base = AsciiLower(service_name);
  path_ = Folder() / (base + ".status");
  lock_path_ = Folder() / (base + ".lock");
}

std::filesystem::path ServiceStatusFile::RunningLockPath() const {
  return lock_path_.parent_path() / (lock_path_.stem().string() + ".running");
}

std::optional<StoredServiceStatus> ServiceStatusFile::Read() const {
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  StoredServiceStatus record;
  auto& s = record.status;
  s.type = fields.count("type") ? ToU32(fields["type"]) : kServiceWin32OwnProcess;
  std::uint32_t state = ToU32(fields["state"]);
  s.state = state >= 1 && state <= 7 ? static_cast<ServiceState>(state) : ServiceState::Stopped;
  s.controls_accepted = ToU32(fields["controls_accepted"]);
  s.win32_exit_code = ToU32(fields["win32_exit_code"]);
  s.service_exit_code = ToU32(fields["service_exit_code"]);
  s.checkpoint = ToU32(fields["checkpoint"]);
  s.wait_hint = ToU32(fields["wait_hint"]);
  s.pid = static_cast<pid_t>(ToU32(fields["pid"]));
  record.process.pid = s.pid;
  try {
    record.process.start_time = std::stoull(fields["pid_start_time"]);
  } catch (const std::exception&) {
    record.process.start_time = 0;
  }
  record.process.boot_id = fields["boot_id"];
  record.process.command = fields["command"];
  record.reported_by_service = fields["reporter"] == "service";
  record.systemd_unit = fields["systemd_unit"];
  return record;
}

void ServiceStatusFile::Write(const StoredServiceStatus& record) const {
  EnsurePrivateDir(Folder());
  const auto& s = record.status;
  std::ostringstream out;
  out << "type=" << s.type << "\n"
      << "state=" << static_cast<std::uint32_t>(s.state) << "\n"
      << "controls_accepted=" << s.controls_accepted << "\n"
      << "win32_exit_code=" << s.win32_exit_code << "\n"
      << "service_exit_code=" << s.service_exit_code << "\n"
      << "checkpoint=" << s.checkpoint << "\n"
      << "wait_hint=" << s.wait_hint << "\n"
      << "pid=" << s.pid << "\n"
      << "pid_start_time=" << record.process.start_time << "\n"
      << "boot_id=" << record.process.boot_id << "\n"
      << "command=" << OneLine(record.process.command) << "\n"
      << "reporter=" << (record.reported_by_service ? "service" : "manager") << "\n"
      << "systemd_unit=" << OneLine(record.systemd_unit) << "\n";
  std::string text = out.str();

  std::string temp = path_.string() + ".XXXXXX";
  int fd = mkstemp(temp.data());  // 0600
  if (fd < 0) {
    throw std::runtime_error("Cannot write " + path_.string() + ": " + std::strerror(errno));
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path_.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    throw std::runtime_error("Cannot write " + path_.string() + ": " + std::strerror(error));
  }
}

void ServiceStatusFile::Remove() const { unlink(path_.c_str()); }

ServiceStatusFile::Lock::Lock(const ServiceStatusFile& file) {
  EnsurePrivateDir(Folder());
  fd_ = open(file.lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw std::runtime_error("Cannot open " + file.lock_path_.string() + ": " +
                             std::strerror(errno));
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int error = errno;
      close(fd_);
      throw std::runtime_error("Cannot lock " + file.lock_path_.string() + ": " +
                               std::strerror(error));
    }
  }
}

ServiceStatusFile::Lock::~Lock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
