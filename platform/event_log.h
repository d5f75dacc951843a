#pragma once

#include <filesystem>
#include <string>

namespace platform {

enum class EventLevel { Error, Warning, Information };

const char* EventLevelName(EventLevel level);  // "Error", "Warning", "Information"

// Appends one line "time level source message" to the Application log and,
// when a syslog socket is there, sends the entry to syslog as well. Line
// breaks inside the message are written as \r and \n so an entry stays one
// line. Never throws: the log is the last resort of error handlers; false when
// the file could not be written.
// On Windows an entry of the system's Application log, reported with
// ReportEvent under `source`.
bool WriteEventLog(EventLevel level, const std::string& source, const std::string& message);

// Windows: registers `source` in the Application log with `program`'s message
// table, so that the entries read as written; removes the registration again.
// Throw std::runtime_error with the system's reason. Nothing to do on Linux.
void InstallEventSource(const std::string& source, const std::string& program);
void UninstallEventSource(const std::string& source);

}  // namespace platform
