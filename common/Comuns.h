#pragma once

#include <string>
#include <utility>
#include <vector>

#include "camera_client/CameraFtp.h"

namespace common {

// Card-number derivation and the FTP upload, shared by both programs.
class TDM_Comuns {
 public:
  // The all-digit card number of a Biostar2 user id, after the "Id. Header"
  // rules of the configuration key.
  std::string CardNumber(const std::string& user_id) const;
  // Those rules as (header, replacement), read once for many card numbers
  // (ApplyIdRules, then DigitsOfUserId, gives the same number as CardNumber).
  std::vector<std::pair<std::string, std::string>> IdRules() const;

  // Uploads the lines as one UTF-8 file (byte-order mark, CR LF after every
  // line) to the login's folder, replacing a file of that name. Raises with the
  // transfer's own message; nothing stays connected after a failure.
  void SaveToFTP(const std::vector<std::string>& sl, const std::string& host,
                 const std::string& port, const std::string& username, const std::string& password,
                 const std::string& filename) const;
  // The same the way the service stores a whitelist: under a temporary name
  // first unless the camera refused that before (`options`).
  TFtpStoreResult SaveToFTP(const std::vector<std::string>& sl, const std::string& host,
                            const std::string& port, const std::string& username,
                            const std::string& password, const std::string& filename,
                            TFtpStoreOptions options) const;

  // The FTP client never asks for TLS; reaching this means it was asked to.
  [[noreturn]] void IdFTPTLSNotAvailable(void* asender, bool& vcontinue) const;
};

extern TDM_Comuns* DM_Comuns;

// The rule-free part of CardNumber: digits kept, ASCII letters as their codes,
// everything else dropped.
std::string DigitsOfUserId(const std::string& text);
// The "Id. Header" rules applied to a user id, given the rules as (header, replacement).
std::string ApplyIdRules(const std::string& user_id,
                         const std::vector<std::pair<std::string, std::string>>& rules);

}  // namespace common
