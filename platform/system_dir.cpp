#include "platform/system_dir.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

void RunAsSystemDirOwner() {
  if (geteuid() != 0) return;
  struct stat st {};
  if (::stat(SystemDir().c_str(), &st) != 0 || st.st_uid == 0) return;
  const passwd* account = getpwuid(st.st_uid);
  bool switched = account != nullptr ? initgroups(account->pw_name, st.st_gid) == 0
                                     : setgroups(0, nullptr) == 0;
  switched = switched && setgid(st.st_gid) == 0 && setuid(st.st_uid) == 0;
  if (!switched) {
    throw std::runtime_error("Cannot run as the owner of " + SystemDir().string() + ": " +
                             std::strerror(errno));
  }
  if (account != nullptr) setenv("HOME", account->pw_dir, 1);
}

}  // namespace platform
