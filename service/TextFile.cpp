#include "service/TextFile.h"

#include <stdexcept>

#include "platform/output_file.h"
#include "platform/path_text.h"

namespace service {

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

void TAppendedFile::Append(const std::string& file, const std::string& bytes) {
  if (!out_.IsOpen() || name_ != file || !out_.IsAtPath()) {
    out_.Close();
    std::error_code error;
    out_ = platform::OutputFile::Open(platform::Utf8Path(file), platform::OutputFile::Mode::kAppend,
                                      error);
    if (error) throw std::runtime_error("Cannot open file \"" + file + "\". " + error.message());
    name_ = file;
  }
  if (std::error_code error = out_.Write(bytes)) {
    // Opened afresh at the next line: a full disk or a lost folder may have passed by then.
    out_.Close();
    throw std::runtime_error("Cannot write file \"" + file + "\". " + error.message());
  }
}

}  // namespace service
