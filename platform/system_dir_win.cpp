#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <aclapi.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/access_control_win.h"
#include "platform/service_error.h"
#include "platform/system_dir.h"
#include "platform/text_win.h"

namespace platform {
namespace {

std::filesystem::path EnvironmentPath(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return {};
  return std::filesystem::path(value);
}

// From the known-folder call, never from %ProgramData%: the environment a
// service gets need not hold the console's value (Wine gives services
// C:\users\Public), and a console and the service must meet in one folder.
std::filesystem::path ProgramData() {
  PWSTR found = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &found);
  std::filesystem::path data = SUCCEEDED(result) && found != nullptr ? found : L"";
  CoTaskMemFree(found);
  if (data.empty()) throw std::runtime_error("Windows does not name the ProgramData folder");
  return data;
}

}  // namespace

std::filesystem::path SystemDir() {
  auto dir = EnvironmentPath(L"KIVRA_SYSTEM_DIR");
  if (!dir.empty()) return dir;
  return ProgramData() / L"Kivra_Orvane";
}

// SYSTEM and Administrators only, whatever the parent's list: ProgramData's
// lets every user create files and folders.
void EnsurePrivateDir(const std::filesystem::path& dir) { CreatePrivateFolder(dir); }

// Windows has no mode bits: the folder inherits the access of its parent (the
// service folder's list, which INSTALL sets).
void EnsureDir(const std::filesystem::path& dir, mode_t /*mode*/) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    throw std::runtime_error("Cannot create folder " + Narrow(dir.wstring()) + ": " + ec.message());
  }
}

std::string WhyNotTrusted(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return "its access list cannot be read: " + WindowsErrorMessage(status);
  }
  std::string why = UntrustedAccess(descriptor);
  LocalFree(descriptor);
  return why;
}

const char* ServiceAccount() { return "LocalSystem"; }

// The service control manager starts the service as LocalSystem: there is no
// account to switch to.
void RunAsSystemDirOwner() {}

void RunAsSystemDirOwner(const std::string& /*account*/) {}

}  // namespace platform
