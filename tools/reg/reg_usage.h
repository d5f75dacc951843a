#pragma once

#include <string>

namespace reg_tool {

// The help of the Windows tool for the forms this reg supports. `operation` is
// "" for the tool, or QUERY, ADD or DELETE; an unknown one gives the tool's.
const std::string& UsageText(const std::string& operation);

}  // namespace reg_tool
