// reg's command line: any argument vector parses or is refused as a usage error,
// by the very parser the program uses.
#include <cstddef>
#include <cstdint>

#include "fuzz/arguments.h"
#include "tools/reg/reg_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivra_fuzz::Arguments args("reg", data, size);
  try {
    reg_tool::Args a = reg_tool::Parse(args.argc(), args.argv());
    (void)a;
  } catch (const reg_tool::Usage&) {
    // refused: the expected outcome
  } catch (const reg_tool::HelpAsked&) {
    // help asked for: an expected outcome
  }
  return 0;
}
