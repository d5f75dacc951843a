#pragma once

#include <string>

// How a camera's FTP server takes the whitelist; remembered per camera.
enum class TFtpStoreWay {
  Rename = 0,  // stored under a temporary name, then renamed to the file name
  Direct = 1,  // stored under the file name itself
};

struct TFtpStoreOptions {
  TFtpStoreWay way = TFtpStoreWay::Rename;
  bool active = false;   // active mode from the start (the server refused passive mode before)
  bool no_size = false;  // no size check: the server did not tell a size before
};

// What a store did beyond storing: the caller logs a fallback once and
// remembers it for the camera.
struct TFtpStoreResult {
  TFtpStoreWay way = TFtpStoreWay::Rename;
  bool active = false;
  std::string direct_because;   // the server's refusal of the temporary name or the rename
  std::string active_because;   // the server's refusal of passive mode
  std::string no_size_because;  // the server's answer to SIZE that was not a size
  bool size_checked = false;    // the server told the stored size and it matched
};

// The camera's FTP server as both programs use it: one file stored in the
// login's folder.
class TCameraFtp {
 public:
  // The TCP connection, each reply of the server (the greeting and the login's
  // included) and the whole store.
  static constexpr long kConnectTimeoutMs = 5000;
  static constexpr long kResponseTimeoutS = 10;
  static constexpr long kTransferTimeoutMs = 60000;

  // The temporary name of a store by rename, in the same folder.
  static std::string TemporaryName(const std::string& filename) { return filename + ".uploading"; }

  // Stores `body` as `filename`, replacing a file of that name; where the
  // server tells the stored size, a size that differs fails the store, and
  // where it tells none the file must at least be in the folder's list. Raises
  // with the server's last refusal ("553 Could not create file.") or the
  // transfer's own message; nothing stays connected after a call.
  static TFtpStoreResult Store(const std::string& body, const std::string& host,
                               const std::string& port, const std::string& username,
                               const std::string& password, const std::string& filename,
                               TFtpStoreOptions options = {});
};
