#include "platform/event_log.h"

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

}  // namespace platform
