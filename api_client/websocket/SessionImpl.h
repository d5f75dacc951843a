#pragma once
// The connection. Its members are defined in Connect.cpp, Upgrade.cpp,
// Read.cpp, Write.cpp and Close.cpp, each on its own: Beast's composed
// operations are what makes them slow to compile.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>

#include "api_client/websocket/Session.h"
#include "api_client/websocket/Transport.h"

namespace api_client::websocket_session {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Result = TWebSocketConnectResult;
// Bound to the connection's own io_context rather than the type-erased default
// executor, and without tcp_stream's timers (the WebSocket and the deadline
// below keep the time): both are much less code to compile.
using Resolver = net::ip::basic_resolver<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

// An idle stream is pinged after half of this and dropped when even the ping
// goes unanswered.
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::size_t kMaxMessageBytes = 16u << 20;

// What ended an open connection, as an administrator reads it.
std::string TransportErrorText(const beast::error_code& ec);

class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  // `tls` is null for "ws".
  Session(net::io_context& io, std::unique_ptr<net::ssl::context> tls, Address address,
          std::chrono::milliseconds timeout, TWebSocketEvents events)
      : resolver_(io.get_executor()),
        deadline_(io.get_executor()),
        tls_(std::move(tls)),
        address_(std::move(address)),
        timeout_(timeout),
        events_(std::move(events)) {
    ws_.emplace(io.get_executor(), tls_ ? MakeTlsTransport(io, *tls_) : MakePlainTransport(io));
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
  void OnSecure(const beast::error_code& ec);
  void Read();
  void OnRead(const beast::error_code& ec);
  void WriteNext();

  Socket& socket() { return ws_->next_layer().transport().socket(); }

  Resolver resolver_;
  Timer deadline_;
  std::unique_ptr<net::ssl::context> tls_;  // before ws_, which refers to it
  // Without permessage-deflate, which this client never offers: its code is
  // then left out of every operation.
  std::optional<websocket::stream<ErasedStream, false>> ws_;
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
