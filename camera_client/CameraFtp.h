#pragma once

#include <string>

// The camera's FTP server as both programs use it: one file stored in the
// login's folder.
class TCameraFtp {
 public:
  // A camera that does not answer must not hold the publication for long.
  static constexpr long kConnectTimeoutMs = 5000;
  static constexpr long kResponseTimeoutS = 10;
  static constexpr long kTransferTimeoutMs = 60000;

  // Stores `body` as `filename`, replacing a file of that name. Raises with the
  // server's refusal or the transfer's own message; nothing stays connected
  // after a failure.
  static void Store(const std::string& body, const std::string& host, const std::string& port,
                    const std::string& username, const std::string& password,
                    const std::string& filename);
};
