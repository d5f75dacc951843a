#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "platform/access_control_win.h"
#include "platform/output_file.h"
#include "platform/system_error_win.h"

namespace platform {
namespace {

// Not found keeps the C library's text, as on Linux; the rest have Windows' own.
std::error_code WindowsError(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return WindowsErrorCode(code);
}

std::error_code LastError() { return WindowsError(GetLastError()); }

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

OutputFile OutputFile::Open(const std::filesystem::path& file, Mode mode, std::error_code& error) {
  OutputFile out;
  // Appending without FILE_WRITE_DATA is what makes every write land at the end.
  DWORD access = FILE_READ_ATTRIBUTES | (mode == Mode::kAppend ? FILE_APPEND_DATA : GENERIC_WRITE);
  HANDLE h = CreateFileW(
      file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
    return out;
  }
  // Opened as itself, a link (or junction) is seen here and refused.
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    error = LastError();
    CloseHandle(h);
    return out;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    error = WindowsErrorCode(kErrorStoppedOnLink);
    return out;
  }
  if (mode == Mode::kReplace && !SetEndOfFile(h)) {
    error = LastError();
    CloseHandle(h);
    return out;
  }
  error.clear();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  out.path_ = file;
  return out;
}

OutputFile OutputFile::CreateUnique(const std::filesystem::path& prefix, std::error_code& error) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
  OutputFile out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = prefix.native();
    for (int i = 0; i < 6; ++i) name += static_cast<wchar_t>(kLetters[pick(random)]);
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      error.clear();
      out.handle_ = reinterpret_cast<std::intptr_t>(h);
      out.path_ = name;
      return out;
    }
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      error = WindowsError(code);
      return out;
    }
  }
  error = WindowsErrorCode(ERROR_FILE_EXISTS);
  return out;
}

std::error_code OutputFile::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(Handle(handle_), bytes.data() + done, chunk, &n, nullptr)) return LastError();
    if (n == 0) return WindowsErrorCode(ERROR_WRITE_FAULT);
    done += n;
  }
  return {};
}

bool OutputFile::IsAtPath() const {
  if (handle_ == kClosed) return false;
  // Deleted while open, the file may keep its name until the last handle closes.
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(Handle(handle_), FileStandardInfo, &standard,
                                    sizeof standard) ||
      standard.DeletePending) {
    return false;
  }
  HANDLE named = CreateFileW(
      path_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION open{};
  BY_HANDLE_FILE_INFORMATION found{};
  bool same = GetFileInformationByHandle(Handle(handle_), &open) &&
              GetFileInformationByHandle(named, &found) &&
              open.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
              open.nFileIndexHigh == found.nFileIndexHigh &&
              open.nFileIndexLow == found.nFileIndexLow;
  CloseHandle(named);
  return same;
}

std::error_code OutputFile::Sync() {
  return FlushFileBuffers(Handle(handle_)) ? std::error_code() : LastError();
}

std::error_code OutputFile::Close() {
  if (handle_ == kClosed) return {};
  HANDLE h = Handle(handle_);
  handle_ = kClosed;
  return CloseHandle(h) ? std::error_code() : LastError();
}

std::error_code LetMonitoringRead(const std::filesystem::path& file) {
  DWORD status = SetAccessList(file, AccessList::kMonitored);
  return status == ERROR_SUCCESS ? std::error_code() : WindowsError(status);
}

std::error_code RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? std::error_code()
             : LastError();
}

std::error_code ReadWholeFile(const std::filesystem::path& file, std::string& text) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  char buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      std::error_code error = LastError();
      CloseHandle(h);
      return error;
    }
    if (n == 0) break;
    text.append(buffer, n);
  }
  CloseHandle(h);
  return {};
}

std::error_code CreateOwnerOnlyFile(const std::filesystem::path& file) {
  // Windows keeps access in the folder's inherited rights, not in mode bits.
  int fd =
      ::_wopen(file.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return {errno, std::generic_category()};
  ::_close(fd);
  return {};
}

}  // namespace platform
