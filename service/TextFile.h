#pragma once

#include <string>

// Writes `bytes` to `file` in whole: appended (the log) or replacing the file
// (the dated whitelist copy). Raises with the file layer's message.
void WriteTextToFile(const std::string& file, const std::string& bytes, bool append);
