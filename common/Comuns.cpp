#include "common/Comuns.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/cancellation_curl.h"
#include "platform/text.h"

TDM_Comuns* DM_Comuns = nullptr;

namespace {

// Delphi's Trim: blanks and control characters (codes up to 32) at both ends.

}  // namespace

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

namespace {

struct CurlHandleDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

int ParsePort(const std::string& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    throw std::runtime_error("'" + port + "' is not a valid integer value");
  }
  if (value < 1 || value > 65535) throw std::runtime_error("Port out of range: " + port);
  return value;
}

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t ReadChunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data->size() - upload->offset);
  std::copy_n(upload->data->data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

// Keeps the last reply line of the server, whose text explains a refusal.
int KeepReply(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) *static_cast<std::string*>(user) = line;
  }
  return 0;
}

}  // namespace

void TDM_Comuns::SaveToFTP(const std::vector<std::string>& sl, const std::string& host,
                           const std::string& port, const std::string& username,
                           const std::string& password, const std::string& filename) const {
  try {
    std::string body = "\xEF\xBB\xBF";
    for (const auto& line : sl) body += line + "\r\n";

    int port_number = ParsePort(port);
    if (filename.empty() ||
        filename.find_first_of(std::string("\r\n/\\\0", 5)) != std::string::npos) {
      throw std::runtime_error("Invalid file name: " + filename);
    }

    std::unique_ptr<CURL, CurlHandleDeleter> curl(curl_easy_init());
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!curl || !url) throw std::runtime_error("Out of memory");

    // The name travels percent-encoded as one path segment below the login's folder.
    char* escaped =
        curl_easy_escape(curl.get(), filename.c_str(), static_cast<int>(filename.size()));
    std::string path = "/" + std::string(escaped);
    curl_free(escaped);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port_number).c_str(), 0) !=
            CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
      throw std::runtime_error("Invalid host name: " + host);
    }

    Upload upload{&body};
    std::string last_reply;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);  // plain PASV, as cameras expect
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // cameras are reached directly, never by a proxy
    platform::AbortOnStop(c);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kFtpConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kFtpResponseTimeoutS);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kFtpTransferTimeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, KeepReply);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &last_reply);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds KeepReply; nothing is printed
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // A refusal by the server is best told in the server's own words.
      bool server_refused = last_reply.size() > 3 && (last_reply[0] == '4' || last_reply[0] == '5');
      throw std::runtime_error(
          server_refused ? last_reply : (error[0] != '\0' ? error : curl_easy_strerror(rc)));
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

void TDM_Comuns::IdFTPTLSNotAvailable(void*, bool&) const {
  throw std::runtime_error("IdFTPTLSNotAvailable");
}
