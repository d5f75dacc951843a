#pragma once

namespace platform {

// A windowed program on Windows starts without standard output: when it has
// none and was started from a console, its output and errors go to that
// console from now on, so --help answers where it was asked. Elsewhere, and
// when the output goes to a file or a pipe, nothing changes.
void UseParentConsole();

}  // namespace platform
