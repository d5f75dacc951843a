#pragma once

// Inside the platform layer only: what each system's side of TService
// (service_application_posix.cpp, service_application_win.cpp) gives the part
// they share.

#include <exception>
#include <string>

namespace platform::service_host {

// The path the service manager is to start, from the program's argv[0].
std::string ExecutablePath(const std::string& invoked);
// Has the service `name` restarted after a failure, as service_application_win.cpp
// says; on Linux the package's unit does that (Restart=on-failure). Returns
// why that could not be set, empty when it was.
std::string SetUpRecovery(const std::string& name);
// How a user stops the program run in the foreground, for the usage text.
const char* ForegroundStopKeys();
// The service tool as installed on this system ("kivra-sc", Windows' own "sc").
const char* ServiceTool();
// The message of an exception a loop or a thread caught.
std::string ExceptionText(const std::exception_ptr& error);

}  // namespace platform::service_host
