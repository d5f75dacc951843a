#pragma once

#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// A real FTP server (pyftpdlib) on 127.0.0.1 serving a temporary folder to one user.
class FtpServer {
 public:
  // `size_answer`: when set, SIZE is answered "213 " + it, whatever the file.
  FtpServer(std::string user = "camera", std::string password = "s3cret",
            bool discard_uploads = false, const std::string& size_answer = "");

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& root() const { return root_.path(); }
  // Number of control connections the server holds right now.
  int OpenConnections() const;

 private:
  std::string user_;
  std::string password_;
  TempDir root_;
  TempDir work_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace kivra_test
