#pragma once

#include <ctime>

namespace platform {

// The calendar fields of `t` in the system's time zone (TZ's where it is set).
std::tm LocalCalendar(std::time_t t);

}  // namespace platform
