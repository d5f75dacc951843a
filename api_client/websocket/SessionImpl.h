#pragma once
// The connection for one scheme. Its members are defined in Connect.ipp,
// Upgrade.ipp, Read.ipp, Write.ipp and Close.ipp, each instantiated in a file
// of its own per scheme: Beast's composed operations are what makes them slow
// to compile.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <type_traits>

#include "api_client/websocket/Session.h"

namespace api_client::websocket_session {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Result = TWebSocketConnectResult;
// Bound to the connection's own io_context rather than the type-erased default
// executor, and without tcp_stream's timers (the WebSocket and the deadline
// below keep the time): both are much less code to compile.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

// An idle stream is pinged after half of this and dropped when even the ping
// goes unanswered.
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::size_t kMaxMessageBytes = 16u << 20;

// The user's callbacks must not unwind into the I/O loop.
template <typename Fn, typename... Args>
void Report(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
  }
}

template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<Socket>, Socket>;

 public:
  Session(net::io_context& io, std::unique_ptr<ssl::context> tls, Address address,
          std::chrono::milliseconds timeout, TWebSocketEvents events)
      : resolver_(io.get_executor()),
        deadline_(io.get_executor()),
        tls_(std::move(tls)),
        address_(std::move(address)),
        timeout_(timeout),
        events_(std::move(events)) {
    if constexpr (Tls) {
      ws_.emplace(io.get_executor(), *tls_);
    } else {
      ws_.emplace(io.get_executor());
    }
  }

  void Open(std::shared_ptr<std::promise<Result>> result) override;
  void Write(std::string text, std::shared_ptr<std::promise<std::string>> done) override;
  void Close(std::shared_ptr<std::promise<void>> closed) override;

  // Ends an open connection as broken and says why.
  void Abort(int code, const std::string& description) override {
    if (!open_) return;
    open_ = false;
    beast::error_code ignored;
    socket().close(ignored);
    if (quiet_) return;
    quiet_ = true;
    Report(events_.Error, static_cast<std::int32_t>(code), description);
    Report(events_.Disconnected, static_cast<std::int32_t>(code), description);
  }

 private:
  struct Pending {
    std::string text;
    std::shared_ptr<std::promise<std::string>> done;
  };

  void Status(const char* event) { Report(events_.ConnectionStatus, std::string(event), 0, "OK"); }

  void Fail(const beast::error_code& ec, std::int32_t status = 0, std::string description = {});
  void OnResolve(const beast::error_code& ec, Resolver::results_type results);
  void OnConnect(const beast::error_code& ec, const Resolver::results_type& results,
                 std::size_t next);
  void Upgrade();
  void OnUpgrade(const beast::error_code& ec);
  void Read();
  void OnRead(const beast::error_code& ec);
  void WriteNext();

  Socket& socket() { return beast::get_lowest_layer(*ws_); }

  Resolver resolver_;
  Timer deadline_;
  std::unique_ptr<ssl::context> tls_;  // before ws_, which refers to it
  // Without permessage-deflate, which this client never offers: its code is
  // then left out of every operation.
  std::optional<websocket::stream<Next, false>> ws_;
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

}  // namespace api_client::websocket_session
