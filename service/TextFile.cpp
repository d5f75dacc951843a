#include "service/TextFile.h"

#include <stdexcept>

#include "platform/output_file.h"
#include "platform/path_text.h"

void WriteTextToFile(const std::string& file, const std::string& bytes, bool append) {
  using platform::OutputFile;
  // A link in the file's place is refused, never followed.
  std::error_code error;
  OutputFile out =
      OutputFile::Open(platform::Utf8Path(file),
                       append ? OutputFile::Mode::kAppend : OutputFile::Mode::kReplace, error);
  if (error) throw std::runtime_error("Cannot open file \"" + file + "\". " + error.message());
  if ((error = out.Write(bytes)) || (error = out.Close())) {
    throw std::runtime_error("Cannot write file \"" + file + "\". " + error.message());
  }
}
