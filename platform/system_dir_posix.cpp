#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/system_dir.h"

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

std::string WhyNotTrusted(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The owner is left alone: the package's folders belong to the service
  // account, whose group's members read them as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return (st.st_mode & S_IWOTH) != 0 ? "every user may write it" : "its group may write it";
  }
  return {};
}

const char* ServiceAccount() { return KIVRA_SERVICE_ACCOUNT; }

void RunAsSystemDirOwner() { RunAsSystemDirOwner(ServiceAccount()); }

void RunAsSystemDirOwner(const std::string& account) {
  if (geteuid() != 0) return;
  const std::string dir = SystemDir().string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return;
  const passwd* entry = getpwnam(account.c_str());
  if (entry == nullptr || entry->pw_uid != st.st_uid) {
    const passwd* owner = getpwuid(st.st_uid);
    std::string who = owner != nullptr ? std::string("user ") + owner->pw_name
                                       : "user id " + std::to_string(st.st_uid);
    throw std::runtime_error("The machine state folder " + dir + " belongs to " + who +
                             ", not to the service account " + account +
                             ": refusing to run there as root");
  }
  // Copied out: the next call into the account database may reuse `entry`.
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  const std::string home = entry->pw_dir;
  // The group comes from the account, never from the folder: a folder of group
  // root must not hand the service gid 0.
  if (initgroups(account.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    throw std::runtime_error("Cannot run as the service account " + account + ": " +
                             std::strerror(errno));
  }
  if (setuid(0) == 0) throw std::runtime_error("Still able to regain root after the switch");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace platform
