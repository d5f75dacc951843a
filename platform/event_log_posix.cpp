#include "platform/event_log_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/local_time.h"
#include "platform/system_dir.h"

namespace platform {
namespace {

std::string OneLine(const std::string& text) {
  std::string out;
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  for (std::size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The source is one field of the line, so it may hold no blanks.
std::string OneWord(const std::string& text) {
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) <= 0x20 ? '_' : c;
  return out.empty() ? "-" : out;
}

std::string LocalTimestamp() {
  std::tm tm = LocalCalendar(std::time(nullptr));
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return std::string(buffer, n);
}

bool SyslogAvailable() {
  struct stat st {};
  return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
}

int SyslogPriority(EventLevel level) {
  switch (level) {
    case EventLevel::Error:
      return LOG_ERR;
    case EventLevel::Warning:
      return LOG_WARNING;
    case EventLevel::Information:
      break;
  }
  return LOG_INFO;
}

bool AppendLine(const std::filesystem::path& file, const std::string& line) {
  // A link in the file's place is refused, never followed.
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write per entry: O_APPEND keeps lines of several processes whole.
  const char* data = line.data();
  std::size_t left = line.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace

std::filesystem::path EventLogFile() { return SystemDir() / "eventlog" / "Application.log"; }

bool WriteEventLog(EventLevel level, const std::string& source, const std::string& message) {
  bool written = false;
  try {
    std::string text = OneLine(message);
    std::string word = OneWord(source);
    std::string line =
        LocalTimestamp() + " " + EventLevelName(level) + " " + word + " " + text + "\n";
    auto file = EventLogFile();
    EnsurePrivateDir(file.parent_path());
    written = AppendLine(file, line);
    if (SyslogAvailable()) {
      syslog(LOG_USER | SyslogPriority(level), "%s %s", word.c_str(), text.c_str());
    }
  } catch (...) {
    written = false;
  }
  if (!written) {
    std::fprintf(stderr, "%s %s: %s\n", EventLevelName(level), source.c_str(), message.c_str());
  }
  return written;
}

// Linux's log needs no registration of its sources.
void InstallEventSource(const std::string& /*source*/, const std::string& /*program*/) {}

void UninstallEventSource(const std::string& /*source*/) {}

}  // namespace platform
