#pragma once

#include <string>

// The two connection tests of a camera tab, as the tab's edits held them when
// the button was clicked. Each runs on a background thread and never throws.
namespace settings {

struct CameraTestTarget {
  std::string comm_ip, port, username, password;
  std::string ftp_filename;  // the FTP test only
};

struct CameraTestOutcome {
  bool ok = false;
  std::string text;  // the version on success, else the error message
};

// Uploads one line with the time to the camera's FTP server, as the
// whitelist's file name with ".TEST" appended.
CameraTestOutcome RunFtpTest(const CameraTestTarget& target);
// Asks the camera's HTTP interface for its version.
CameraTestOutcome RunRestTest(const CameraTestTarget& target);

}  // namespace settings
