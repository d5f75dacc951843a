// reg's command line: any argument vector parses or is refused as a usage error.
// The tool's own source is compiled in, its entry point renamed, so the fuzzer
// calls the very parser the program uses.
#define main reg_main
#include "tools/reg/reg_main.cpp"
#undef main

#include <cstddef>
#include <cstdint>

#include "fuzz/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivra_fuzz::Arguments args("reg", data, size);
  try {
    Args a = Parse(args.argc(), args.argv());
    (void)a;
  } catch (const Usage&) {
  } catch (const HelpAsked&) {
  }
  return 0;
}
