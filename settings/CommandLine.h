#pragma once

#include <optional>
#include <ostream>

namespace settings {

// --help and --version are answered before any window or file is made; the
// exit code is returned then, nothing otherwise.
std::optional<int> AnswerCommandLine(int argc, char** argv, std::ostream& out);

}  // namespace settings
