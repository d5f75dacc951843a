#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// One load request as the camera recorded it.
struct CameraLoad {
  std::string file;                // the file it read
  std::string bytes;               // the file exactly as stored
  std::vector<std::string> lines;  // without byte-order mark and line ends
  bool well_formed = false;
  std::string reason;  // why it is not well-formed; empty when it is
  int status = 0;      // what the load request was answered
  std::string request_content_type;
  std::string request_body;
};

struct CameraCalls {
  int load_whitelist = 0;  // every POST /WS/LoadWhiteList, refused ones included
  int get_version = 0;     // every GET /WS/GetVersion, refused ones included
  int auth_failures = 0;
  int refused_uploads = 0;  // uploads answered 550 by SetRefuseNextUploads
};

// The camera simulator (<build>/bin/camera-sim) on 127.0.0.1 (or ::1) with a fresh FTP folder.
class CameraSim {
 public:
  struct Options {
    std::string ftp_user = "camftp";
    std::string ftp_password = "ftp-Pa55";
    std::string http_user = "admin";
    std::string http_password = "rest-Pa55";
    std::string whitelist_name;      // empty: a load reads the file uploaded last
    std::string host = "127.0.0.1";  // or "::1"
  };

  CameraSim();
  explicit CameraSim(Options options);

  int ftp_port() const { return ftp_port_; }
  int http_port() const { return http_port_; }
  std::string ftp_port_text() const { return std::to_string(ftp_port_); }
  std::string http_port_text() const { return std::to_string(http_port_); }
  const std::string& ftp_user() const { return options_.ftp_user; }
  const std::string& ftp_password() const { return options_.ftp_password; }
  const std::string& http_user() const { return options_.http_user; }
  const std::string& http_password() const { return options_.http_password; }
  // The FTP user's home folder.
  const std::filesystem::path& dir() const { return root_.path(); }
  std::string Output() const { return process_->Output(); }

  std::vector<CameraLoad> Loaded() const;
  CameraCalls Calls() const;
  // File names in the order they were uploaded.
  std::vector<std::string> Uploads() const;
  // Bytes of a file in the FTP folder; throws when there is none.
  std::string UploadedFile(const std::string& name) const;

  void SetRefuseFtpLogin(bool refuse);
  // The next `count` uploads are refused (550) after a normal login.
  void SetRefuseNextUploads(int count);
  // 0 returns to normal answers.
  void SetHttpStatus(int status);
  void SetHttpDelayMs(int delay_ms);
  // Raw text answered by GetVersion instead of the normal object.
  void SetVersionBody(const std::string& body);
  // Forgets loads, uploads and counters.
  void Reset();

 private:
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = {}) const;

  Options options_;
  TempDir root_;
  TempDir work_;
  std::unique_ptr<ChildProcess> process_;
  int ftp_port_ = 0;
  int http_port_ = 0;
};

}  // namespace kivra_test
