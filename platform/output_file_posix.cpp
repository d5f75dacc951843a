#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/output_file.h"

namespace platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

OutputFile OutputFile::Open(const std::filesystem::path& file, Mode mode, std::error_code& error) {
  OutputFile out;
  int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::kAppend ? O_APPEND : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0640);
  error = fd < 0 ? LastError() : std::error_code();
  if (fd >= 0) {
    out.handle_ = fd;
    out.path_ = file;
  }
  return out;
}

OutputFile OutputFile::CreateUnique(const std::filesystem::path& prefix, std::error_code& error) {
  OutputFile out;
  std::string name = prefix.native() + "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = LastError();
    return out;
  }
  ::fchmod(fd, 0640);
  error.clear();
  out.handle_ = fd;
  out.path_ = name;
  return out;
}

std::error_code OutputFile::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool OutputFile::IsAtPath() const {
  if (handle_ == kClosed) return false;
  struct stat open {};
  struct stat named {};
  if (::fstat(static_cast<int>(handle_), &open) != 0 || ::lstat(path_.c_str(), &named) != 0) {
    return false;
  }
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::error_code OutputFile::Sync() {
  return ::fsync(static_cast<int>(handle_)) == 0 ? std::error_code() : LastError();
}

std::error_code OutputFile::Close() {
  if (handle_ == kClosed) return {};
  int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  return ::close(fd) == 0 ? std::error_code() : LastError();
}

std::error_code LetMonitoringRead(const std::filesystem::path&) { return {}; }

std::error_code RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
}

std::error_code ReadWholeFile(const std::filesystem::path& file, std::string& text) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError();
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code error = LastError();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::error_code CreateOwnerOnlyFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  ::close(fd);
  return {};
}

}  // namespace platform
