#include <windows.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "event_messages.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/service_error.h"
#include "platform/text_win.h"

namespace platform {
namespace {

const std::string kSourcesKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// The Application log takes up to 31,839 characters per text.
constexpr std::size_t kMaxEntryCharacters = 31839;

// One handle per source for the life of the process: the log is written from
// error handlers, where registering anew could fail as well.
HANDLE SourceHandle(const std::string& source) {
  static std::mutex mutex;
  static std::map<std::string, HANDLE> handles;
  std::lock_guard lock(mutex);
  auto found = handles.find(source);
  if (found != handles.end()) return found->second;
  HANDLE handle = RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (handle != nullptr) handles.emplace(source, handle);
  return handle;
}

}  // namespace

bool WriteEventLog(EventLevel level, const std::string& source, const std::string& message) {
  bool written = false;
  try {
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD id = KIVRA_EVENT_INFORMATION;
    if (level == EventLevel::Error) {
      type = EVENTLOG_ERROR_TYPE;
      id = KIVRA_EVENT_ERROR;
    } else if (level == EventLevel::Warning) {
      type = EVENTLOG_WARNING_TYPE;
      id = KIVRA_EVENT_WARNING;
    }
    HANDLE handle = SourceHandle(source);
    if (handle != nullptr) {
      std::wstring text = Widen(message);
      if (text.size() > kMaxEntryCharacters) text.resize(kMaxEntryCharacters);
      const wchar_t* strings[] = {text.c_str()};
      written = ReportEventW(handle, type, 0, id, nullptr, 1, 0, strings, nullptr) != FALSE;
    }
  } catch (...) {
    written = false;
  }
  if (!written) {
    std::fprintf(stderr, "%s %s: %s\n", EventLevelName(level), source.c_str(), message.c_str());
  }
  return written;
}

void InstallEventSource(const std::string& source, const std::string& program) {
  TRegistry registry;
  if (!registry.OpenKey(kSourcesKey + source, true)) {
    throw std::runtime_error("Cannot register the event source " + source + ": " +
                             registry.LastError());
  }
  registry.WriteString("EventMessageFile", program);
  registry.WriteInteger("TypesSupported",
                        EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
}

void UninstallEventSource(const std::string& source) {
  LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(kSourcesKey + source).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    throw std::runtime_error("Cannot remove the event source " + source + ": " +
                             WindowsErrorMessage(static_cast<std::uint32_t>(status)));
  }
}

}  // namespace platform
