#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kivra_test {

// A fresh folder under the system's temporary folder, removed with what it
// holds; on every system (the Linux helpers' TempDir needs POSIX).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "kivra-test-") {
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivra_test
