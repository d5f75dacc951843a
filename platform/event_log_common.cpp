#include "platform/event_log.h"
#include "platform/system_dir.h"

namespace platform {

const char* EventLevelName(EventLevel level) {
  switch (level) {
    case EventLevel::Error:
      return "Error";
    case EventLevel::Warning:
      return "Warning";
    case EventLevel::Information:
      break;
  }
  return "Information";
}

std::filesystem::path EventLogFile() { return SystemDir() / "eventlog" / "Application.log"; }

}  // namespace platform
