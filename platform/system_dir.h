#pragma once

#include <sys/types.h>

#include <filesystem>

namespace platform {

// The folder that holds all emulated machine state: KIVRA_SYSTEM_DIR, else /var/lib/kivra.
std::filesystem::path SystemDir();

// Creates `dir` and its parents without world access; throws std::runtime_error
// with the operating system's reason when that fails.
void EnsurePrivateDir(const std::filesystem::path& dir);
// The same with the given permissions (0700 for machine state, 0750 for folders a
// group of administrators reads); the umask can only narrow them.
void EnsureDir(const std::filesystem::path& dir, mode_t mode);

// Started by root while the machine state folder belongs to another account
// (the service account of an installed package), switches the process to that
// account, so that root's reg, sc and service runs never leave files the
// service cannot use and a service started by root never runs as root. Does
// nothing otherwise. Throws std::runtime_error when the switch fails.
void RunAsSystemDirOwner();

}  // namespace platform
