#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

// The folder that holds all emulated machine state: KIVRA_SYSTEM_DIR, else /var/lib/kivra.
std::filesystem::path SystemDir();

// Creates `dir` and its parents without world access; throws std::runtime_error
// with the operating system's reason when that fails.
void EnsurePrivateDir(const std::filesystem::path& dir);
// The same with the given permissions (0700 for machine state, 0750 for folders a
// group of administrators reads); the umask can only narrow them.
void EnsureDir(const std::filesystem::path& dir, mode_t mode);

// Why `path` (a file or folder the programs trust, such as the machine state
// folder and the trusted server certificate) may have been planted or changed
// by someone else, for a log line; empty when it may not, or does not exist.
// On Windows: an owner other than SYSTEM, Administrators, TrustedInstaller or
// this process's user, or write access for anyone else; on Linux, whose
// folders belong to the service account and are read by its group: write
// access for the group or others.
std::string WhyNotTrusted(const std::filesystem::path& path);

// The account an installed package runs the service as, named by the build.
const char* ServiceAccount();

// Started by root while the machine state folder belongs to the service account,
// switches the process to that account (its own primary group and its
// supplementary groups), so that root's reg, sc and service runs never leave
// files the service cannot use and a service started by root never runs as root.
// Does nothing for another user, or when the folder is root's or missing.
// Throws std::runtime_error when the folder belongs to any other account, or
// when the switch fails.
void RunAsSystemDirOwner();
// The same for the named account.
void RunAsSystemDirOwner(const std::string& account);

}  // namespace platform
