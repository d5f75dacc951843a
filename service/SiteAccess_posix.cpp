/*
 * Stops an install by throwing when the platform's check finds the machine state folder untrusted;
 * the service folder argument is unused here.
 */
#include <stdexcept>

#include "platform/system_dir.h"
#include "service/SiteAccess.h"

namespace service {

void ProtectSite(const std::string& /*service_folder*/) {
  const auto dir = platform::SystemDir();
  std::string why = platform::WhyNotTrusted(dir);
  if (!why.empty()) {
    throw std::runtime_error("The machine state folder " + dir.string() +
                             " could have been written by others (" + why + ")");
  }
}

}  // namespace service
