#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A file this process writes, with the system's own error for each step, so
// that callers keep their messages. Not inherited by programs it starts; owner
// and group may read it (on Windows: as the folder's permissions say).
class OutputFile {
 public:
  enum class Mode { kAppend, kReplace };

  // Opens `file`, created when missing. A link in its place is refused, never
  // followed. kAppend adds every Write at the end, even with other writers.
  static OutputFile Open(const std::filesystem::path& file, Mode mode, std::error_code& error);
  // A new file named `prefix` and six more characters, which nothing else can
  // have planted or opened before: what stands under a name is never written through.
  static OutputFile CreateUnique(const std::filesystem::path& prefix, std::error_code& error);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool IsOpen() const { return handle_ != kClosed; }
  // Path() still names this open file: false once the file was removed, moved
  // away or replaced under that name.
  bool IsAtPath() const;
  const std::filesystem::path& Path() const { return path_; }
  // The whole of `bytes`, or the error that stopped it.
  std::error_code Write(std::string_view bytes);
  // Down to the disk: what was written survives a power cut from here on.
  std::error_code Sync();
  std::error_code Close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // a descriptor on POSIX, a HANDLE on Windows
  std::filesystem::path path_;
};

// Lets the site's monitoring read `file` too, which its folder keeps from
// everyone else: on Windows the monitoring group (Performance Monitor Users)
// besides SYSTEM and Administrators; on Linux the file's group, which every
// file written here lets read already.
std::error_code LetMonitoringRead(const std::filesystem::path& file);

// Creates `file` when missing, for its owner alone (on Windows: as the folder's
// permissions say), without opening it for anything. A link in its place is
// refused, never followed.
std::error_code CreateOwnerOnlyFile(const std::filesystem::path& file);

// Puts `from` in the place of `to` in one step (both in one folder), replacing it.
std::error_code RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of `file` into `text`; a missing file is
// std::errc::no_such_file_or_directory on every system.
std::error_code ReadWholeFile(const std::filesystem::path& file, std::string& text);

}  // namespace platform
