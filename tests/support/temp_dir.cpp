#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kivra_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivra-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedSystemDir::ScopedSystemDir() {
  if (const char* old = std::getenv("KIVRA_SYSTEM_DIR")) {
    had_previous_ = true;
    previous_ = old;
  }
  setenv("KIVRA_SYSTEM_DIR", dir_.str().c_str(), 1);
}

ScopedSystemDir::~ScopedSystemDir() {
  if (had_previous_) {
    setenv("KIVRA_SYSTEM_DIR", previous_.c_str(), 1);
  } else {
    unsetenv("KIVRA_SYSTEM_DIR");
  }
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out << bytes;
}

}  // namespace kivra_test
