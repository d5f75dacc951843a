#include "sc_options.h"

#include "platform/text.h"

namespace sc_tool {

std::optional<std::map<std::string, std::string>> ParseOptions(const std::vector<std::string>& args,
                                                               std::size_t first) {
  std::map<std::string, std::string> options;
  for (std::size_t i = first; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    std::string key = platform::AsciiLower(args[i].substr(0, eq));
    std::string value = args[i].substr(eq + 1);
    if (value.empty()) {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    options[key] = value;
  }
  return options;
}

}  // namespace sc_tool
