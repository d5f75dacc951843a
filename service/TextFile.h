#pragma once

#include <string>

#include "platform/output_file.h"

namespace service {

// Writes `bytes` to `file` in whole: appended (the log) or replacing the file
// (the dated whitelist copy). Raises with the file layer's message.
void WriteTextToFile(const std::string& file, const std::string& bytes, bool append);

// A file that many lines are appended to, kept open between them: each Append
// is one write. It is opened again when `file` names another file (the next
// day's) or no longer names the open one (removed or moved away meanwhile),
// so that no line goes to a file nobody can find. Raises as WriteTextToFile.
class TAppendedFile {
 public:
  void Append(const std::string& file, const std::string& bytes);

 private:
  platform::OutputFile out_;
  std::string name_;
};

}  // namespace service
