// Pauses or continues a service through the service control manager, which
// Wine's sc cannot do: for the end-to-end test, which runs outside Windows.
//   kivra_service_control pause|continue NAME
#include <cstdio>
#include <string>

#include "platform/arguments.h"
#include "platform/service_error.h"
#include "platform/service_manager.h"

int main(int argc, char** argv) {
  auto args = platform::Utf8Arguments(argc, argv);
  if (args.size() != 3 || (args[1] != "pause" && args[1] != "continue")) {
    std::fprintf(stderr, "usage: kivra_service_control pause|continue NAME\n");
    return 2;
  }
  try {
    platform::ServiceManager manager;
    if (args[1] == "pause") {
      manager.Pause(args[2]);
    } else {
      manager.Continue(args[2]);
    }
  } catch (const platform::ServiceError& e) {
    std::fprintf(stderr, "%s: %s\n", args[1].c_str(), e.what());
    return 1;
  }
  return 0;
}
