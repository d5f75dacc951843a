#include "camera_probe.h"

#include <curl/curl.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/Comuns.h"
#include "service/CameraHttp.h"

namespace kivra_setup {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* text = static_cast<std::string*>(out);
  // A folder listing is names only; a huge one is cut, not kept.
  if (text->size() < (1u << 20)) text->append(data, size * count);
  return size * count;
}

// The server's last reply line, so that a refusal is told in its own words.
int KeepReply(CURL*, curl_infotype type, char* data, std::size_t size, void* out) {
  if (type == CURLINFO_HEADER_IN) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    *static_cast<std::string*>(out) = line;
  }
  return 0;
}

[[noreturn]] void ThrowHttpStatus(long status) {
  throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
}

}  // namespace

std::vector<TCameraAccess> CameraRows(TdmDDBB& db) {
  std::vector<TCameraAccess> rows;
  for (int id = 1;; ++id) {
    TCameraAccess c;
    if (!db.GetCamera(id, c.comm_ip, c.rest_port, c.rest_username, c.rest_password, c.ftp_port,
                      c.ftp_username, c.ftp_password, c.ftp_filename) ||
        c.comm_ip.empty()) {
      break;
    }
    c.id = id;
    rows.push_back(std::move(c));
  }
  return rows;
}

CameraProbe ProbeCameraFtp(const TCameraAccess& camera) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!curl || !url) return {false, "out of memory"};
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, camera.comm_ip.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, camera.ftp_port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK) {
    return {false, "the address or port cannot make an FTP address"};
  }
  std::string listing, reply;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_USERNAME, camera.ftp_username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, camera.ftp_password.c_str());
  curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &listing);
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);  // as the upload does
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, TDM_Comuns::kFtpConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, TDM_Comuns::kFtpResponseTimeoutS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TDM_Comuns::kFtpTransferTimeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, KeepReply);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &reply);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds KeepReply; nothing is printed
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    bool refused = reply.size() > 3 && (reply[0] == '4' || reply[0] == '5');
    return {false, refused ? reply : (error[0] != '\0' ? error : curl_easy_strerror(rc))};
  }
  bool there = false;
  std::istringstream lines(listing);
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty() && name.back() == '\r') name.pop_back();
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name == camera.ftp_filename) there = true;
  }
  return {true, "login accepted, folder listed; " + camera.ftp_filename +
                    (there ? " is there" : " is not there yet")};
}

CameraProbe ProbeCameraHttp(const TCameraAccess& camera) {
  try {
    std::string version =
        TCameraHttp::GetVersion(camera.comm_ip, camera.rest_port, camera.rest_username,
                                camera.rest_password, &ThrowHttpStatus);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
      version.pop_back();
    }
    if (version.size() > 200) version = version.substr(0, 200) + "...";
    return {true, "version " + version};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace kivra_setup
