#pragma once

// One login to an FTP server through libcurl, kept over several commands.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace camera_client {

// A failed FTP step, told in the server's words where it answered.
class TFtpError : public std::runtime_error {
 public:
  TFtpError(const std::string& message, std::string server_reply, bool began, bool passive,
            std::string refused_verb = {})
      : std::runtime_error(message),
        reply(std::move(server_reply)),
        transfer_began(began),
        passive_refused(passive),
        verb(std::move(refused_verb)) {}
  std::string reply;            // the server's refusal ("550 ..."); empty when it gave none
  bool transfer_began = false;  // the server had accepted the data (1xx) before failing
  bool passive_refused = false;
  std::string verb;  // the command the refusal answered ("PASS", "STOR"); empty when none
};

struct TFtpTarget {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
};

class TFtpSession {
 public:
  using Clock = std::chrono::steady_clock;
  TFtpSession(const TFtpTarget& target, bool active, Clock::time_point deadline);
  ~TFtpSession();
  TFtpSession(const TFtpSession&) = delete;
  TFtpSession& operator=(const TFtpSession&) = delete;

  void Store(const std::string& name, const std::string& body);
  // The size the server tells (SIZE), or its answer when that is not a size:
  // a refusal (not implemented, not allowed, no such file) or no number.
  struct SizeAnswer {
    std::optional<long long> size;
    std::string otherwise;
  };
  SizeAnswer Size(const std::string& name);
  void Rename(const std::string& from, const std::string& to);
  // The names in the login's folder (NLST), at most the first MiB of them.
  std::vector<std::string> NameList();
  void Delete(const std::string& name);
  // Best effort: a refusal is ignored.
  void DeleteQuietly(const std::string& name);

  // Used by the callbacks.
  struct Line {
    std::string command;  // the command the reply answers; empty for the greeting
    std::string reply;    // the reply's last line
  };
  void Sent(std::string command);
  void Received(const std::string& line);
  curl_socket_t OpenControlSocket(curlsocktype purpose, const curl_sockaddr& address);
  bool ConnectedByUs(curl_socket_t socket) const { return connected_.count(socket) != 0; }

 private:
  void Run(const std::string& path, const std::vector<std::string>& commands,
           const std::string* upload, std::string* listing = nullptr);
  [[noreturn]] void Fail(CURLcode rc, const char* curl_message);
  std::string Url(const std::string& path) const;

  TFtpTarget target_;
  Clock::time_point deadline_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  std::vector<Line> lines_;
  std::string command_;  // the command last sent
  bool quitting_ = false;
  std::string connect_error_;
  std::set<curl_socket_t> connected_;
};

}  // namespace camera_client
