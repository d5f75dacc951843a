#pragma once

// Linux only: the parts of the service manager its tests and the service's own
// side use.

#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/service_status_posix.h"

namespace platform {

// The argument vector of an ImagePath: a quoted program path (or an unquoted
// one up to the first blank, unless the whole text names a file), then the
// arguments, split at blanks, with double quotes grouping and \" for a quote.
std::vector<std::string> ParseImagePath(const std::string& image_path);

// The environment a started service gets: KIVRA_SYSTEM_DIR, a standard PATH,
// the system's locale (the system's time zone by leaving TZ unset) and the
// demo's time divisor and sanitizer options; nothing else of the caller's.
std::vector<std::string> ServiceEnvironment();

// The status a reader should see: a pending or running record whose process
// has gone counts as stopped (1067 unless it was stopping), and a process id
// now used by another program is not the service's.
ServiceStatus EffectiveStatus(const StoredServiceStatus& record);

}  // namespace platform
