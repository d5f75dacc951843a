#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The project's UTF-8 text as a path, whatever the system's own code page
// (byte for byte on POSIX).
inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A path as the project's UTF-8 text.
inline std::string PathUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform
