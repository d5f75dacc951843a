#include <windows.h>

#include "platform/program_path.h"
#include "platform/text_win.h"

namespace platform {

std::string ProgramFolder(const std::string& program) {
  // Windows takes either separator; its own tools write the backslash.
  auto separator = program.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : program.substr(0, separator + 1);
}

std::string RunningProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return ProgramFolder(Narrow(path));
}

}  // namespace platform
