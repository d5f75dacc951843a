// kivra-setup status over any status.json: it prints what it can read, escaped,
// and ends with one of its exit codes; nothing escapes, crashes or hangs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/kivra-setup/command.h"

namespace {

std::string g_file;
std::ostringstream g_sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/kivra-status-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_file = std::string(dir) + "/status.json";
  std::cout.rdbuf(g_sink.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(g_file, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const auto& command : kivra_setup::Commands()) {
    if (command.name != "status") continue;
    int code = command.run({g_file});
    if (code < 0 || code > 3) std::abort();
    // Outside text reaches the terminal escaped: no control character but line ends.
    for (char c : g_sink.str()) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\n') || u == 0x7F) std::abort();
    }
  }
  g_sink.str("");
  return 0;
}
