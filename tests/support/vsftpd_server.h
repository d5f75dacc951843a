#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// vsftpd, Debian's other FTP server, on 127.0.0.1 with a configuration of the
// test's own: the anonymous login ("anonymous", any password) may write into a
// fresh folder. Needs root (to start the server as the user "daemon").
class Vsftpd {
 public:
  struct Options {
    std::string extra_config;  // more lines, such as cmds_denied=SIZE or pasv_enable=NO
  };

  // Empty when the server can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  Vsftpd();
  explicit Vsftpd(Options options);
  ~Vsftpd();
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  std::string user() const { return "anonymous"; }
  std::string password() const { return "camera@"; }
  const std::filesystem::path& home() const { return home_; }
  std::string Log() const;
  // The home folder and its files read-only (true) or writable again (false).
  void SetReadOnly(bool read_only) const;

 private:
  Options options_;
  TempDir dir_;
  std::filesystem::path home_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace kivra_test
