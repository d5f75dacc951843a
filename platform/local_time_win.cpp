#include "platform/local_time.h"

namespace platform {

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace platform
