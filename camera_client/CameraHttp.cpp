/*
 * Sends one HTTP request to a camera with libcurl and turns whatever went wrong into an exception.
 * Both public methods pass through Request, which checks the port, builds the URL from parts,
 * performs the transfer and judges the status. Collect gathers the answer into an Answer on
 * Request's stack and may stop the transfer itself, which Request then counts as success. No
 * handle or connection outlives a call.
 */
#include "camera_client/CameraHttp.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "platform/cancellation_curl.h"
#include "platform/host_address.h"

namespace {

// Owns the libcurl objects of one request, so that each throw in Request frees them. The easy
// handle only refers to the URL and the header list, so both must live until the transfer is over.
struct Handles {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{curl_url(), curl_url_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
};

// Nobody reads a camera's answer beyond its status, so only its start is kept,
// and an answer that goes on past that ends the transfer.
constexpr std::size_t kMaxAnswerBytes = 64u << 10;

// `cut` tells a stop made by Collect from a real write error, since libcurl reports both with the
// same code.
struct Answer {
  std::string body;
  bool cut = false;
};

// With 65000 bytes held and 1000 arriving, 536 are kept to reach 65536 and the return of 0 makes
// libcurl end with CURLE_WRITE_ERROR. An answer of exactly 65536 bytes is not cut.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::size_t n = size * count;
  if (answer->body.size() + n > kMaxAnswerBytes) {
    answer->body.append(data, kMaxAnswerBytes - answer->body.size());
    answer->cut = true;
    return 0;
  }
  answer->body.append(data, n);
  return n;
}

std::string Request(bool post, const std::string& path, const std::string& comm_ip,
                    const std::string& rest_port, const std::string& username,
                    const std::string& password, void (*on_protocol_error)(long)) {
  // The whole text must be a number: from_chars stops at the "x" of "80x", so `end` falls short
  // and the port is refused before any handle is made.
  int port = 0;
  auto [end, ec] = std::from_chars(rest_port.data(), rest_port.data() + rest_port.size(), port);
  if (rest_port.empty() || ec != std::errc() || end != rest_port.data() + rest_port.size() ||
      port < 1 || port > 65535) {
    throw std::runtime_error("'" + rest_port + "' is not a valid port");
  }
  Handles h;
  if (!h.curl || !h.url) throw std::runtime_error("Out of memory");
  // Host and port are set as parts, so an address cannot smuggle in a path or credentials.
  if (curl_url_set(h.url.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
      curl_url_set(h.url.get(), CURLUPART_HOST, platform::UrlHost(comm_ip).c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(h.url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    throw std::runtime_error("Invalid camera address: " + comm_ip);
  }
  CURL* c = h.curl.get();
  curl_slist* headers = nullptr;
  headers =
      curl_slist_append(headers, "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,");
  headers = curl_slist_append(headers, "Accept-Charset: utf-8, *;q=0.8");
  if (post) headers = curl_slist_append(headers, "Content-Type: application/json");
  // Ownership is taken after the last append, because each append returns the list's head anew.
  h.headers.reset(headers);

  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_CURLU, h.url.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the text, which a literal allows; the size given
    // next is the length of "{}".
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 2L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // cameras are reached directly, never by a proxy
  platform::AbortOnStop(c);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, TCameraHttp::kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TCameraHttp::kRequestTimeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  // The status came before the body: an answer cut short still tells it.
  if (rc == CURLE_WRITE_ERROR && answer.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) throw std::runtime_error(error[0] != '\0' ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, as libcurl is not told to, so a 3xx answer arrives here and counts
  // as a failure too.
  if (status >= 300) {
    // The callback may raise an error of its own; if it returns, the throw after it still ends the
    // request.
    on_protocol_error(status);
    throw std::runtime_error("HTTPProtocolError:" + std::to_string(status));
  }
  // The body is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(answer.body);
}

}  // namespace

// The answer's body is dropped: a return without an exception means a status below 300.
void TCameraHttp::LoadWhiteList(const std::string& comm_ip, const std::string& rest_port,
                                const std::string& username, const std::string& password,
                                void (*on_protocol_error)(long)) {
  Request(true, "/WS/LoadWhiteList", comm_ip, rest_port, username, password, on_protocol_error);
}

// An answer longer than the limit is returned cut, without a sign of it to the caller.
std::string TCameraHttp::GetVersion(const std::string& comm_ip, const std::string& rest_port,
                                    const std::string& username, const std::string& password,
                                    void (*on_protocol_error)(long)) {
  return Request(false, "/WS/GetVersion", comm_ip, rest_port, username, password,
                 on_protocol_error);
}
