#include <cstdlib>
#include <string>

#include "settings/RootEnvironment.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace settings {

namespace {

// Debian's name for "no home folder": it must not exist.
constexpr const char* kNoFolder = "/nonexistent";

}  // namespace

void ConfineEnvironmentToSystemPlaces() {
#ifndef _WIN32
  const char* home = std::getenv("HOME");
  if (std::getenv("XAUTHORITY") == nullptr && home != nullptr && home[0] != '\0') {
    setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 1);
  }
  setenv("HOME", kNoFolder, 1);
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(name, kNoFolder, 1);
  }
  setenv("XDG_CONFIG_DIRS", "/etc/xdg", 1);
  setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  // The system's configuration, never one named by the caller.
  unsetenv("FONTCONFIG_FILE");
  unsetenv("FONTCONFIG_PATH");
  unsetenv("FONTCONFIG_SYSROOT");
#endif
}

bool ConfineRootEnvironment() {
#ifndef _WIN32
  if (geteuid() == 0) {
    ConfineEnvironmentToSystemPlaces();
    return true;
  }
#endif
  return false;
}

}  // namespace settings
