#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sc_tool {

// Options as the Windows tool takes them from args[first] on: "name= value"
// (two arguments), or "name=value" in one. Names are given in lower case, as
// they compare without regard to case; nullopt for anything else.
std::optional<std::map<std::string, std::string>> ParseOptions(const std::vector<std::string>& args,
                                                               std::size_t first);

}  // namespace sc_tool
