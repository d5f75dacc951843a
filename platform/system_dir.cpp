#include "platform/system_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace platform {

std::filesystem::path SystemDir() {
  const char* dir = std::getenv("KIVRA_SYSTEM_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/kivra";
}

void EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) EnsurePrivateDir(dir.parent_path());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create folder " + dir.string() + ": " + std::strerror(errno));
  }
}

}  // namespace platform
