#pragma once

#include <filesystem>
#include <string>

namespace kivra_test {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Points KIVRA_SYSTEM_DIR at a fresh folder for the lifetime of the object and
// restores the previous value afterwards.
class ScopedSystemDir {
 public:
  ScopedSystemDir();
  ~ScopedSystemDir();
  ScopedSystemDir(const ScopedSystemDir&) = delete;
  ScopedSystemDir& operator=(const ScopedSystemDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool had_previous_ = false;
  std::string previous_;
};

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace kivra_test
