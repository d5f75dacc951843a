#include "camera_client/FtpSession.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "camera_client/CameraFtp.h"
#include "camera_client/ControlSocket.h"
#include "platform/cancellation.h"
#include "platform/cancellation_curl.h"
#include "platform/host_address.h"

namespace camera_client {
namespace {

using std::chrono::milliseconds;

// A read position in a string owned by the caller. It lives on Run's stack, and `data` is null
// when nothing is uploaded.
struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

// Hands out the next piece and moves the offset: 40000 bytes through a buffer of 16384 go as
// 16384, 16384 and 7232. A further call returns 0, which means the end of the data.
std::size_t ReadChunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data->size() - upload->offset);
  std::copy_n(upload->data->data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

// A listing is names only; a huge one is cut, not kept.
constexpr std::size_t kMaxListing = 1u << 20;

// `user` is null when Run has no listing to fill. The full size is returned even for dropped
// bytes, since a smaller number would make libcurl fail the transfer. The piece that crosses the
// limit is still kept whole.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text != nullptr && text->size() < kMaxListing) text->append(data, size * count);
  return size * count;
}

std::string WithoutLineEnd(const char* data, std::size_t size) {
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The server's replies and our commands, which explain a failure.
int Transcribe(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  // Other kinds of debug data, such as file contents and libcurl's own remarks, are passed over.
  auto* session = static_cast<TFtpSession*>(user);
  if (type == CURLINFO_HEADER_OUT) session->Sent(WithoutLineEnd(data, size));
  if (type == CURLINFO_HEADER_IN) session->Received(WithoutLineEnd(data, size));
  return 0;
}

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  return static_cast<TFtpSession*>(user)->OpenControlSocket(purpose, *address);
}

// Tells libcurl to skip its own connect for a socket that OpenControlSocket has already connected;
// other sockets are connected by libcurl as usual.
int SocketOptions(void* user, curl_socket_t socket, curlsocktype) {
  return static_cast<TFtpSession*>(user)->ConnectedByUs(socket) ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                                : CURL_SOCKOPT_OK;
}

// In a reply of several lines, "230-Welcome" is a part and "230 Logged in" the end; the space in
// fourth place marks the end.
bool IsFinalReply(const std::string& line) {
  return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ';
}

// FTP replies starting with 4 are temporary refusals, those with 5 permanent ones.
bool IsRefusal(const std::string& reply) {
  return !reply.empty() && (reply[0] == '4' || reply[0] == '5');
}

// "STOR a.txt" gives "STOR". A command without a space, such as "PASV", comes back whole, as find
// then returns npos.
std::string Verb(const std::string& command) { return command.substr(0, command.find(' ')); }

}  // namespace

// Only sets up the handle; the connection is made by the first Run. The callbacks are given
// `this`, so the session must stay at the same address as long as the handle lives.
TFtpSession::TFtpSession(const TFtpTarget& target, bool active, Clock::time_point deadline)
    : target_(target), deadline_(deadline), curl_(curl_easy_init(), curl_easy_cleanup) {
  if (!curl_) throw std::runtime_error("Out of memory");
  CURL* c = curl_.get();
  curl_easy_setopt(c, CURLOPT_USERNAME, target_.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, target_.password.c_str());
  // Plain PASV, as cameras expect; libcurl itself uses EPSV over IPv6.
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
  // Setting this option is what switches libcurl to active mode; "-" lets it choose the local
  // address to announce.
  if (active) curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // cameras are reached directly, never by a proxy
  platform::AbortOnStop(c);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, TCameraFtp::kResponseTimeoutS);
  // libcurl's connect time-out would also cover the greeting and the login; the
  // TCP connection gets its own (OpenControlSocket), each reply the one above.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, SocketOptions);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, Transcribe);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds Transcribe; nothing is printed
}

// Freeing the handle can send QUIT and so call Transcribe once more, which means the members that
// Sent and Received use must still be alive at that point.
TFtpSession::~TFtpSession() = default;

void TFtpSession::Sent(std::string command) {
  // The password never goes into a message.
  if (Verb(command) == "PASS") command = "PASS ****";
  command_ = command;
  // From here on Received ignores replies, so the answer to QUIT cannot take the place of the
  // reply that explains a failure.
  if (Verb(command) == "QUIT") quitting_ = true;
}

void TFtpSession::Received(const std::string& line) {
  if (quitting_ || !IsFinalReply(line)) return;
  // One command can have several entries: a STOR normally has a 1xx reply when the data starts and
  // a 2xx reply at the end. The greeting on a new session is paired with an empty command.
  lines_.push_back({command_, line});
}

// Only a connection to the target's own port is made here, and any other socket is returned
// unconnected. On failure connect_error_ keeps the reason, because libcurl learns no more than
// that it got no socket.
curl_socket_t TFtpSession::OpenControlSocket(curlsocktype purpose, const curl_sockaddr& address) {
  curl_socket_t fd = NewSocket(address);
  // Data connections and active mode's listening socket are libcurl's own.
  if (fd == CURL_SOCKET_BAD || purpose != CURLSOCKTYPE_IPCXN ||
      AddressPort(address) != target_.port) {
    return fd;
  }
  // The system gives the numbers of closed sockets out again, so an entry left by an earlier
  // connection is removed before this one has succeeded.
  connected_.erase(fd);
  const std::string where =
      "Failed to connect to " + target_.host + " port " + std::to_string(target_.port);
  // Whichever comes first: with 2 s left to the deadline the connect gets 2 s, not the full 5.
  auto limit = std::min(Clock::now() + milliseconds(TCameraFtp::kConnectTimeoutMs), deadline_);
  std::error_code error = ConnectBefore(fd, address, limit);
  if (error) {
    CloseSocket(fd);
    connect_error_ = error == std::errc::timed_out
                         ? where + " after " + std::to_string(TCameraFtp::kConnectTimeoutMs) +
                               " ms: Connection timed out"
                         : where + ": " + error.message();
    return CURL_SOCKET_BAD;
  }
  connected_.insert(fd);
  return fd;
}

// An empty name gives the path "/", the login's folder, which the raw commands and the listing
// use; "a b.txt" gives "/a%20b.txt".
std::string TFtpSession::Url(const std::string& name) const {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) throw std::runtime_error("Out of memory");
  // The name travels percent-encoded as one path segment below the login's folder.
  char* escaped = curl_easy_escape(curl_.get(), name.c_str(), static_cast<int>(name.size()));
  std::string path = "/" + std::string(escaped != nullptr ? escaped : "");
  curl_free(escaped);
  char* text = nullptr;
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, platform::UrlHost(target_.host).c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(target_.port).c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    throw std::runtime_error("Invalid host name: " + target_.host);
  }
  std::string result = text;
  curl_free(text);
  return result;
}

// The arguments choose the kind of transfer: `upload` sends a file, `listing` fetches names, and
// with neither only the commands run, without a data transfer. The commands go out before any
// transfer. Failures leave through Fail as TFtpError, apart from those of building the URL.
void TFtpSession::Run(const std::string& name, const std::vector<std::string>& commands,
                      const std::string* upload, std::string* listing) {
  CURL* c = curl_.get();
  const std::string url = Url(name);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> quote(nullptr, curl_slist_free_all);
  for (const auto& command : commands)
    quote.reset(curl_slist_append(quote.release(), command.c_str()));
  Upload source{upload};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, upload != nullptr ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_NOBODY, upload != nullptr || listing != nullptr ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_DIRLISTONLY, listing != nullptr ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, listing);
  curl_easy_setopt(c, CURLOPT_QUOTE, quote.get());
  if (upload != nullptr) {
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(c, CURLOPT_READDATA, &source);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->size()));
  }
  // Measured anew on each call, so a store, its size check and its rename share one time budget.
  auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()).count();
  // libcurl takes 0 as no time-out at all, so a deadline already past becomes 1 ms.
  left = std::max<long long>(left, 1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  lines_.clear();
  quitting_ = false;
  connect_error_.clear();
  CURLcode rc = curl_easy_perform(c);
  // The list and the error buffer are locals of this call while the handle lives on, so the handle
  // must not keep pointers to them.
  curl_easy_setopt(c, CURLOPT_QUOTE, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) Fail(rc, error[0] != '\0' ? error : curl_easy_strerror(rc));
}

void TFtpSession::Fail(CURLcode rc, const char* curl_message) {
  std::string reply = !lines_.empty() && IsRefusal(lines_.back().reply) ? lines_.back().reply : "";
  const std::string answered = lines_.empty() ? "" : lines_.back().command;
  bool transfer_began = false;
  for (const auto& line : lines_) {
    if (Verb(line.command) == "STOR" && line.reply[0] == '1') transfer_began = true;
  }
  bool passive_refused = rc == CURLE_FTP_WEIRD_PASV_REPLY ||
                         (!reply.empty() && (Verb(answered) == "PASV" || Verb(answered) == "EPSV"));
  std::string message = reply;
  if (message.empty() && !connect_error_.empty()) message = connect_error_;
  if (message.empty() && rc == CURLE_OPERATION_TIMEDOUT) {
    if (Clock::now() >= deadline_) {
      message = "The FTP transfer did not end within " +
                std::to_string(TCameraFtp::kTransferTimeoutMs / 1000) + " s";
    } else {
      message = "The FTP server gave no answer within " +
                std::to_string(TCameraFtp::kResponseTimeoutS) + " s " +
                (command_.empty() ? std::string("(its greeting)") : "to " + command_);
    }
  }
  if (message.empty() && (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                          rc == CURLE_GOT_NOTHING || rc == CURLE_FTP_WEIRD_SERVER_REPLY)) {
    message = "The FTP server closed the connection " +
              (command_.empty() ? std::string("before its greeting")
                                : "after " + command_ + " without an answer");
  }
  if (message.empty()) message = curl_message;
  throw TFtpError(message, reply, transfer_began, passive_refused,
                  reply.empty() ? std::string() : Verb(answered));
}

void TFtpSession::Store(const std::string& name, const std::string& body) { Run(name, {}, &body); }

TFtpSession::SizeAnswer TFtpSession::Size(const std::string& name) {
  // "*": libcurl reads the reply and goes on whatever it is; the reply decides.
  Run("", {"*SIZE " + name}, nullptr);
  for (const auto& line : lines_) {
    if (line.command != "SIZE " + name) continue;
    const std::string& reply = line.reply;
    if (reply.rfind("213 ", 0) == 0) {
      std::string digits = reply.substr(4);
      while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back())))
        digits.pop_back();
      long long value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
          value >= 0) {
        return {value, {}};
      }
    }
    return {std::nullopt, reply};
  }
  return {std::nullopt, "no answer to SIZE"};
}

std::vector<std::string> TFtpSession::NameList() {
  std::string text;
  Run("", {}, nullptr, &text);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last name may come without a line end.
    if (end == std::string::npos) end = text.size();
    std::string name = WithoutLineEnd(text.data() + start, end - start);
    // Some servers answer NLST with paths.
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // "list/a.txt" with its line end has become "a.txt" by now; blank lines and paths ending in a
    // slash leave nothing and are dropped.
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

// RNTO is valid only right after its RNFR, so both go in one Run. Neither has the "*" prefix, so a
// refusal of either one raises, and StoreOnce decides from it whether to store directly.
void TFtpSession::Rename(const std::string& from, const std::string& to) {
  Run("", {"RNFR " + from, "RNTO " + to}, nullptr);
}

void TFtpSession::Delete(const std::string& name) { Run("", {"DELE " + name}, nullptr); }

// StoreOnce calls this while handling another error, which must reach its caller unchanged, so a
// refusal is passed over by "*" and a failure of the connection is swallowed here.
void TFtpSession::DeleteQuietly(const std::string& name) {
  try {
    Run("", {"*DELE " + name}, nullptr);
  } catch (const std::exception&) {
    // Quietly: a file that is not there, or will not go, is left to the next upload.
  }
}

}  // namespace camera_client
