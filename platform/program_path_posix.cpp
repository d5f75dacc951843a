#include <filesystem>

#include "platform/program_path.h"

namespace platform {

std::string ProgramFolder(const std::string& program) {
  auto slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

std::string RunningProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string() + "/";
}

}  // namespace platform
