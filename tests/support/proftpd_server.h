#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// ProFTPD, an FTP server nobody here wrote, on 127.0.0.1 and ::1 with a
// configuration of the test's own: one user whose home is a fresh folder.
// Needs root (the server switches to the user's own uid per login).
class ProFtpd {
 public:
  struct Options {
    std::string extra_config;  // more directives, such as <Limit RNFR> DenyAll </Limit>
    // Mounts a tmpfs of this many KiB as the home folder (a full disk made small); 0: none.
    int home_tmpfs_kib = 0;
  };

  // Empty when the server can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  ProFtpd();
  explicit ProFtpd(Options options);
  ~ProFtpd();
  ProFtpd(const ProFtpd&) = delete;
  ProFtpd& operator=(const ProFtpd&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& home() const { return home_; }
  // The server's own log.
  std::string Log() const;

  // Writes a file into the home folder as the FTP user owns it.
  void Put(const std::string& name, const std::string& bytes) const;
  // The home folder and its files read-only (true) or writable again (false).
  void SetReadOnly(bool read_only) const;

 private:
  Options options_;
  std::string user_ = "camera";
  std::string password_ = "Cam-s3cret";
  TempDir dir_;
  std::filesystem::path home_;
  bool mounted_ = false;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A TCP relay on 127.0.0.1 that holds back what the server sends first for
// `delay`: a camera that greets late. Client-to-server bytes pass at once.
class SlowGreetingRelay {
 public:
  SlowGreetingRelay(int target_port, std::chrono::milliseconds delay);
  ~SlowGreetingRelay();
  SlowGreetingRelay(const SlowGreetingRelay&) = delete;
  SlowGreetingRelay& operator=(const SlowGreetingRelay&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kivra_test
