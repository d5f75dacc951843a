#pragma once

// Linux only: where the machine's Application log is kept.

#include <filesystem>

#include "platform/event_log.h"

namespace platform {

// KIVRA_SYSTEM_DIR/eventlog/Application.log.
std::filesystem::path EventLogFile();

}  // namespace platform
