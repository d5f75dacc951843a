#include <stdexcept>

#include "common/AppIdentity.h"
#include "platform/access_control_win.h"
#include "platform/path_text.h"
#include "platform/system_dir.h"
#include "service/SiteAccess.h"

void ProtectSite(const std::string& service_folder) {
  // Nothing is changed for a folder that is not the service's own.
  const auto folder = platform::Utf8Path(service_folder);
  if (platform::IsSharedSystemFolder(folder)) {
    throw std::runtime_error("The service's folder " + service_folder +
                             " is one Windows or every user shares: put the programs in a folder "
                             "of their own (such as C:\\Program Files\\Kivra Orvane) and run "
                             "INSTALL from there");
  }

  // First the folder the trusted certificate comes from: one planted there
  // before INSTALL is refused, never adopted by giving it the right list.
  const auto state = platform::SystemDir();
  std::string why = platform::WhyNotTrusted(state);
  if (!why.empty()) {
    throw std::runtime_error("The machine state folder " + platform::PathUtf8(state) +
                             " could have been written by others (" + why +
                             "): check what it holds, remove it and run INSTALL again");
  }
  // One made before (by "kivra-setup trust-server", or by an earlier version
  // with ProgramData's list) gets exactly its own list.
  if (!platform::CreatePrivateFolder(state)) {
    platform::ApplyAccessList(state, platform::AccessList::kPrivate);
  }

  platform::ApplyKeyAccessList("SYSTEM\\CurrentControlSet\\Services\\" + common::ConfigKeyName);

  // The folder's list reaches what it holds and what the service creates
  // there later (the database's journal, the logs); then the exceptions.
  platform::ApplyAccessList(folder, platform::AccessList::kPrivate);
  for (const char* program : {"Kivra_Orvane.exe", "kivra-setup.exe"}) {
    std::error_code ec;
    if (std::filesystem::exists(folder / program, ec)) {
      platform::ApplyAccessList(folder / program, platform::AccessList::kProgram);
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(folder / "status.json", ec)) {
    platform::ApplyAccessList(folder / "status.json", platform::AccessList::kMonitored);
  }
}
