// The one file of the client that includes Boost.Beast: it is slow to compile.
#include "api_client/WebSocketClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "api_client/Errors.h"

namespace api_client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Result = TWebSocketConnectResult;

// An idle stream is pinged after half of this and dropped when even the ping
// goes unanswered.
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::size_t kMaxMessageBytes = 16u << 20;
// Past the connection's own deadline, how long a caller waits for its thread.
constexpr std::chrono::seconds kThreadGrace{2};

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only what a host name or address literal may hold, so that no text handed in
// reaches the handshake's request line or headers.
bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

std::optional<Address> ParseAddress(const std::string& address) {
  Address a;
  std::string rest;
  if (address.rfind("ws://", 0) == 0) {
    rest = address.substr(5);
  } else if (address.rfind("wss://", 0) == 0) {
    a.tls = true;
    rest = address.substr(6);
  } else {
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      a.port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) a.port = authority.substr(colon + 1);
  }
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  if (!ValidHost(a.host) || !AllDigits(a.port) || a.port.size() > 5 || std::stoi(a.port) > 65535 ||
      std::stoi(a.port) == 0) {
    return std::nullopt;
  }
  for (char c : a.target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
  }
  return a;
}

// The user's callbacks must not unwind into the I/O loop.
template <typename Fn, typename... Args>
void Report(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
  }
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // All three run on the I/O thread.
  virtual void Open(std::shared_ptr<std::promise<Result>> result) = 0;
  virtual void Write(std::string text, std::shared_ptr<std::promise<std::string>> done) = 0;
  // `closed` is set once the close handshake is over, or at once when there is none.
  virtual void Close(std::shared_ptr<std::promise<void>> closed) = 0;
  virtual void Abort(int code, const std::string& description) = 0;
};

template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(net::io_context& io, std::unique_ptr<ssl::context> tls, Address address,
          std::chrono::milliseconds timeout, TWebSocketEvents events)
      : resolver_(io),
        deadline_(io),
        tls_(std::move(tls)),
        address_(std::move(address)),
        timeout_(timeout),
        events_(std::move(events)) {
    if constexpr (Tls) {
      ws_.emplace(io, *tls_);
    } else {
      ws_.emplace(io);
    }
  }

  void Open(std::shared_ptr<std::promise<Result>> result) override {
    result_ = std::move(result);
    auto self = this->shared_from_this();
    deadline_.expires_after(timeout_);
    deadline_.async_wait([self](const beast::error_code& ec) {
      if (ec || self->settled_) return;
      self->timed_out_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [self](const beast::error_code& ec, tcp::resolver::results_type r) {
                              self->OnResolve(ec, std::move(r));
                            });
  }

  void Write(std::string text, std::shared_ptr<std::promise<std::string>> done) override {
    if (!open_ || closing_) {
      done->set_value("The WebSocket is not connected");
      return;
    }
    queue_.push_back({std::move(text), std::move(done)});
    if (!writing_) WriteNext();
  }

  void Close(std::shared_ptr<std::promise<void>> closed) override {
    quiet_ = true;
    settled_ = true;
    deadline_.cancel();
    resolver_.cancel();
    if (open_ && !closing_ && !writing_) {
      closing_ = true;
      auto self = this->shared_from_this();
      ws_->async_close(websocket::close_code::normal, [self, closed](const beast::error_code&) {
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws_).socket().close(ignored);
        closed->set_value();
      });
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
      closed->set_value();
    }
  }

 private:
  struct Pending {
    std::string text;
    std::shared_ptr<std::promise<std::string>> done;
  };

  void Status(const char* event) { Report(events_.ConnectionStatus, std::string(event), 0, "OK"); }

  void Fail(const beast::error_code& ec, std::int32_t status = 0, std::string description = {}) {
    if (settled_) return;
    settled_ = true;
    deadline_.cancel();
    if (timed_out_) {
      status = static_cast<std::int32_t>(net::error::timed_out);
      description = "Connection timed out";
    } else if (status == 0) {
      status = ec.value() != 0 ? ec.value() : -1;
      description = ec.message();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    result_->set_value({status, description});
  }

  void OnResolve(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (ec || settled_) return Fail(ec);
    auto self = this->shared_from_this();
    beast::get_lowest_layer(*ws_).socket().async_connect(
        *results.begin(), [self, results](const beast::error_code& e) {
          // Each resolved address in turn, as a plain range connect would.
          self->OnConnect(e, results, 1);
        });
  }

  void OnConnect(const beast::error_code& ec, const tcp::resolver::results_type& results,
                 std::size_t next) {
    if (ec && !settled_ && !timed_out_ && next < results.size()) {
      auto it = results.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(next));
      auto self = this->shared_from_this();
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(*ws_).socket();
      socket.close(ignored);
      socket.async_connect(*it, [self, results, next](const beast::error_code& e) {
        self->OnConnect(e, results, next + 1);
      });
      return;
    }
    if (ec || settled_) return Fail(ec);
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
    Status("Remote host connection complete");
    if constexpr (Tls) {
      auto& stream = ws_->next_layer();
      if (SSL_set_tlsext_host_name(stream.native_handle(), address_.host.c_str()) != 1) {
        return Fail(
            beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      }
      ssl::host_name_verification check(address_.host);
      TWebSocketEvents* events = &events_;
      stream.set_verify_callback([check, events](bool preverified, ssl::verify_context& ctx) {
        bool accept = check(preverified, ctx);
        X509_STORE_CTX* store = ctx.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) == 0 && events->SSLServerAuthentication) {
          std::string subject, issuer;
          if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
            char line[512];
            X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
            subject = line;
            X509_NAME_oneline(X509_get_issuer_name(cert), line, sizeof line);
            issuer = line;
          }
          std::string status =
              accept ? "OK" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
          bool told = accept;  // a copy: the handler cannot turn verification off
          Report(events->SSLServerAuthentication, subject, issuer, status, told);
        }
        return accept;
      });
      auto self = this->shared_from_this();
      stream.async_handshake(ssl::stream_base::client, [self](const beast::error_code& e) {
        if (e || self->settled_) return self->Fail(e);
        self->Status("SSL handshake complete");
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout_;
    t.idle_timeout = kIdleTimeout;
    t.keep_alive_pings = true;
    ws_->set_option(t);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "Kivra_Orvane"); }));
    ws_->read_message_max(kMaxMessageBytes);
    auto self = this->shared_from_this();
    ws_->async_handshake(response_, address_.host + ":" + address_.port, address_.target,
                         [self](const beast::error_code& ec) { self->OnUpgrade(ec); });
  }

  void OnUpgrade(const beast::error_code& ec) {
    if (ec == websocket::error::upgrade_declined && response_.result_int() != 0 && !timed_out_) {
      const unsigned status = response_.result_int();
      return Fail(ec, static_cast<std::int32_t>(status),
                  "WebSocket upgrade declined: " + std::to_string(status) + " " +
                      std::string(response_.reason()));
    }
    if (ec || settled_) return Fail(ec);
    settled_ = true;
    deadline_.cancel();
    open_ = true;
    Status("WebSocket handshake complete");
    result_->set_value({0, "OK"});
    Read();
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_->async_read(buffer_,
                    [self](const beast::error_code& ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    if (ec) {
      open_ = false;
      if (quiet_) return;
      if (ec == websocket::error::closed) {
        const auto& reason = ws_->reason();
        Report(events_.Disconnected, static_cast<std::int32_t>(reason.code),
               std::string(reason.reason.c_str()));
      } else {
        Report(events_.Error, ec.value(), ec.message());
        Report(events_.Disconnected, ec.value(), ec.message());
      }
      return;
    }
    if (!quiet_) {
      std::string text;
      try {
        text = beast::buffers_to_string(buffer_.data());
      } catch (const std::bad_alloc&) {
        return Abort(net::error::no_memory, "Out of memory reading the event stream");
      }
      if (const auto& backlog = events_.Backlog) {
        backlog->Add(text.size());
        if (backlog->Bytes() > kMaxWebSocketBacklogBytes) {
          backlog->Release(text.size());
          return Abort(net::error::no_buffer_space,
                       "Connection dropped: the events were not taken in time (more than " +
                           std::to_string(kMaxWebSocketBacklogBytes >> 20) + " MiB waiting)");
        }
      }
      Report(events_.DataIn, std::move(text));
    }
    buffer_.consume(buffer_.size());
    Read();
  }

 public:
  // Ends an open connection as broken and says why.
  void Abort(int code, const std::string& description) override {
    if (!open_) return;
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    if (quiet_) return;
    quiet_ = true;
    Report(events_.Error, static_cast<std::int32_t>(code), description);
    Report(events_.Disconnected, static_cast<std::int32_t>(code), description);
  }

 private:
  void WriteNext() {
    writing_ = true;
    ws_->text(true);
    auto self = this->shared_from_this();
    ws_->async_write(net::buffer(queue_.front().text),
                     [self](const beast::error_code& ec, std::size_t) {
                       auto done = std::move(self->queue_.front().done);
                       self->queue_.pop_front();
                       self->writing_ = false;
                       done->set_value(ec ? ec.message() : std::string());
                       if (!self->queue_.empty() && !self->closing_) self->WriteNext();
                     });
  }

  tcp::resolver resolver_;
  net::steady_timer deadline_;
  std::unique_ptr<ssl::context> tls_;  // before ws_, which refers to it
  std::optional<websocket::stream<Next>> ws_;
  Address address_;
  std::chrono::milliseconds timeout_;
  TWebSocketEvents events_;
  std::shared_ptr<std::promise<Result>> result_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<Pending> queue_;
  bool settled_ = false;  // the connect attempt has its outcome
  bool timed_out_ = false;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool quiet_ = false;  // closed by its owner: nothing more is reported
};

}  // namespace

struct TKivraWebSocketClient::Connection {
  net::io_context io{1};  // first, so that it goes last and takes pending handlers along
  std::shared_ptr<SessionBase> session;
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      // Nothing may escape the thread: an allocation that fails in a handler
      // ends the connection, not the process.
      for (;;) {
        try {
          io.run();
          break;
        } catch (const std::exception& e) {
          try {
            session->Abort(net::error::no_memory, e.what());
          } catch (...) {
          }
        } catch (...) {
          break;
        }
      }
      finished.set_value();
    });
  }

  // Ends the thread; what it still had to do (the stream's own timers) is dropped.
  void Finish() {
    if (!thread.joinable()) return;
    io.stop();
    thread.join();
  }

  ~Connection() {
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
    session.reset();
  }
};

TKivraWebSocketClient::TKivraWebSocketClient() = default;

TKivraWebSocketClient::~TKivraWebSocketClient() { Disconnect(std::chrono::seconds(1)); }

TWebSocketConnectResult TKivraWebSocketClient::Connect(const std::string& address,
                                                       std::chrono::milliseconds timeout,
                                                       TWebSocketEvents events) {
  Disconnect(timeout);
  std::optional<Address> parsed = ParseAddress(address);
  if (!parsed) {
    return {static_cast<std::int32_t>(net::error::invalid_argument), "Invalid WebSocket address"};
  }
  auto connection = std::make_shared<Connection>();
  std::unique_ptr<ssl::context> tls;
  if (parsed->tls) {
    try {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error& e) {
      return {e.code().value(), e.code().message()};
    }
    connection->session = std::make_shared<Session<true>>(connection->io, std::move(tls), *parsed,
                                                          timeout, std::move(events));
  } else {
    connection->session = std::make_shared<Session<false>>(connection->io, nullptr, *parsed,
                                                           timeout, std::move(events));
  }
  auto result = std::make_shared<std::promise<Result>>();
  std::future<Result> outcome = result->get_future();
  net::post(connection->io, [session = connection->session, result] { session->Open(result); });
  connection->Start();
  if (outcome.wait_for(timeout + kThreadGrace) != std::future_status::ready) {
    connection->Finish();
    return {static_cast<std::int32_t>(net::error::timed_out), "Connection timed out"};
  }
  Result r = outcome.get();
  if (r.StatusCode != 0) {
    connection->Finish();
    return r;
  }
  connection_ = std::move(connection);
  return r;
}

void TKivraWebSocketClient::SendText(const std::string& text, std::chrono::milliseconds timeout) {
  if (!connection_ ||
      connection_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    throw ApiError("The WebSocket is not connected");
  }
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> written = done->get_future();
  net::post(connection_->io,
            [session = connection_->session, text, done] { session->Write(text, done); });
  if (written.wait_for(timeout) != std::future_status::ready) {
    throw ApiError("Sending over the WebSocket timed out");
  }
  std::string error = written.get();
  if (!error.empty()) throw ApiError(error);
}

void TKivraWebSocketClient::Disconnect(std::chrono::milliseconds timeout) {
  if (!connection_) return;
  std::shared_ptr<Connection> connection = std::move(connection_);
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> close_done = closed->get_future();
  net::post(connection->io, [session = connection->session, closed] { session->Close(closed); });
  // A thread that has ended (the server closed) runs nothing more: no wait then.
  if (connection->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    close_done.wait_for(timeout + kThreadGrace);
  }
  connection->Finish();
}

}  // namespace api_client
