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

void EnsurePrivateDir(const std::filesystem::path& dir) { EnsureDir(dir, 0700); }

void EnsureDir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) EnsureDir(dir.parent_path(), mode);
  // The umask can only take bits away from `mode`, never add world access.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create folder " + dir.string() + ": " + std::strerror(errno));
  }
}

}  // namespace platform
