#pragma once

#include <string>

namespace sc_tool {

// The tool's description and the list of its commands, as the Windows tool prints it.
const std::string& UsageText();

// The help of one command ("start", "query" ...); empty for a command sc does not have.
std::string CommandUsageText(const std::string& command);

}  // namespace sc_tool
