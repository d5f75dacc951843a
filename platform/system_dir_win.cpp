#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/system_dir.h"
#include "platform/text_win.h"

namespace platform {
namespace {

std::filesystem::path EnvironmentPath(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return {};
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path SystemDir() {
  auto dir = EnvironmentPath(L"KIVRA_SYSTEM_DIR");
  if (!dir.empty()) return dir;
  auto data = EnvironmentPath(L"ProgramData");
  if (data.empty()) data = L"C:\\ProgramData";
  return data / L"Kivra_Orvane";
}

void EnsurePrivateDir(const std::filesystem::path& dir) { EnsureDir(dir, 0700); }

// Windows has no mode bits: the folder inherits the access of its parent, which
// for ProgramData lets administrators and the service (LocalSystem) write.
void EnsureDir(const std::filesystem::path& dir, mode_t /*mode*/) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    throw std::runtime_error("Cannot create folder " + Narrow(dir.wstring()) + ": " + ec.message());
  }
}

const char* ServiceAccount() { return "LocalSystem"; }

// The service control manager starts the service as LocalSystem: there is no
// account to switch to.
void RunAsSystemDirOwner() {}

void RunAsSystemDirOwner(const std::string& /*account*/) {}

}  // namespace platform
