#include "platform/version.h"

#include <cstdio>
#include <cstring>

namespace platform {

const char* KivraVersion() { return KIVRA_VERSION; }

bool AsksForVersion(int argc, char** argv) {
  return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

int PrintVersion(const char* program) {
  std::printf("%s %s\n", program, KivraVersion());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace platform
