#include "common/Comuns.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "camera_client/CameraFtp.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/text.h"

namespace common {

TDM_Comuns* DM_Comuns = nullptr;

std::string DigitsOfUserId(const std::string& text) {
  std::string digits;
  for (unsigned char c : text) {
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      digits += std::to_string(static_cast<int>(c));
    }
  }
  return digits;
}

std::string ApplyIdRules(const std::string& user_id,
                         const std::vector<std::pair<std::string, std::string>>& rules) {
  std::string s = user_id;
  for (const auto& [header, replacement] : rules) {
    if (s.find(header) == std::string::npos) continue;
    // The rule applies on an exact match, but what it replaces is the first
    // match found without regard to letter case.
    auto at = platform::AsciiLower(s).find(platform::AsciiLower(header));
    s.replace(at, header.size(), replacement);
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> TDM_Comuns::IdRules() const {
  auto reg = TAPIRegistry::Create(ConfigKeyName, true);
  std::vector<std::pair<std::string, std::string>> rules;
  for (int n = 1;; ++n) {
    std::string header = platform::TrimBlanks(reg->ReadString("IdHeader_" + std::to_string(n)));
    if (header.empty()) break;
    rules.emplace_back(header, reg->ReadString("IdConversionNum_" + std::to_string(n)));
  }
  return rules;
}

std::string TDM_Comuns::CardNumber(const std::string& user_id) const {
  return DigitsOfUserId(ApplyIdRules(user_id, IdRules()));
}

void TDM_Comuns::SaveToFTP(const std::vector<std::string>& sl, const std::string& host,
                           const std::string& port, const std::string& username,
                           const std::string& password, const std::string& filename) const {
  SaveToFTP(sl, host, port, username, password, filename, {TFtpStoreWay::Direct, false});
}

TFtpStoreResult TDM_Comuns::SaveToFTP(const std::vector<std::string>& sl, const std::string& host,
                                      const std::string& port, const std::string& username,
                                      const std::string& password, const std::string& filename,
                                      TFtpStoreOptions options) const {
  try {
    std::string body = "\xEF\xBB\xBF";
    for (const auto& line : sl) body += line + "\r\n";
    return TCameraFtp::Store(body, host, port, username, password, filename, options);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

void TDM_Comuns::IdFTPTLSNotAvailable(void*, bool&) const {
  throw std::runtime_error("IdFTPTLSNotAvailable");
}

}  // namespace common
