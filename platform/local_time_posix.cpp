#include "platform/local_time.h"

namespace platform {

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace platform
