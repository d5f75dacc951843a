#pragma once

#include <filesystem>

namespace platform {

// The folder that holds all emulated machine state: KIVRA_SYSTEM_DIR, else /var/lib/kivra.
std::filesystem::path SystemDir();

// Creates `dir` and its parents without world access; throws std::runtime_error
// with the operating system's reason when that fails.
void EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace platform
