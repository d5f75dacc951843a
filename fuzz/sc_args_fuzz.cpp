// sc's option list ("name= value" pairs): any argument vector parses or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/arguments.h"
#include "tools/sc/sc_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivra_fuzz::Arguments args("sc", data, size);
  std::vector<std::string> list(args.argv() + 1, args.argv() + args.argc());
  auto options = sc_tool::ParseOptions(list, list.size() < 2 ? list.size() : 2);
  if (options) {
    for (const auto& [name, value] : *options) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();  // names compare in lower case
      }
    }
  }
  return 0;
}
