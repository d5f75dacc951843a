#include "settings/RootEnvironment.h"

namespace settings {

// Windows has no root start: the program runs as the administrator who
// started it and switches to no account.
bool ConfineRootEnvironment() { return false; }

void ConfineEnvironmentToSystemPlaces() {}

}  // namespace settings
