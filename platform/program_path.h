#pragma once

#include <string>

namespace platform {

// The folder of the program path `program`, as the service manager holds it,
// with its final separator; "" when the path names no folder.
std::string ProgramFolder(const std::string& program);

// The folder of the running program, with its final separator; "" when unknown.
std::string RunningProgramFolder();

}  // namespace platform
