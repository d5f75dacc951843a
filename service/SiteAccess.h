#pragma once

#include <string>

namespace service {

// At INSTALL: who may read the site's secrets and plant what the service
// trusts. On Windows: the configuration key, the service's folder (DDBB.db,
// logs\, status.json, what the service creates there later) and the machine
// state folder (the trusted server certificate) for SYSTEM and
// Administrators only; status.json readable by Performance Monitor Users as
// well, the programs still run by every user. On Linux the package sets the
// owners and modes. On both, a machine state folder that others could have
// written is refused: std::runtime_error naming it and why.
void ProtectSite(const std::string& service_folder);

}  // namespace service
