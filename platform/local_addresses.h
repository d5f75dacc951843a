#pragma once

#include <string>
#include <vector>

namespace platform {

// The machine's own IPv4 addresses, as text, of the interfaces that are up,
// loopback left out, in the system's order; empty when the system lists none.
std::vector<std::string> LocalIpv4Addresses();

}  // namespace platform
