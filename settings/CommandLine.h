#pragma once

#include <optional>
#include <ostream>

namespace settings {

// --help and --version are answered before any window or file is made, and
// an argument that is neither these nor one of Qt's is refused with the usage
// on `err` (exit code 2); the exit code is returned then, nothing otherwise.
std::optional<int> AnswerCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace settings
