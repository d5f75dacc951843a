#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments as UTF-8 text, the program's name first. On Windows
// `argv` holds them in the system's code page, so they are read again from the
// command line as Windows keeps it (UTF-16).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace platform
