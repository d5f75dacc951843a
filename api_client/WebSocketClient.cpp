// The client's front: address checks and the connection's thread. The
// connection itself (Boost.Beast) is in websocket/, split so that it compiles
// in parts.
#include "api_client/WebSocketClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <optional>
#include <thread>

#include "api_client/Errors.h"
#include "api_client/websocket/Session.h"

namespace api_client {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using Result = TWebSocketConnectResult;
using websocket_session::Address;
using websocket_session::MakeSession;
using websocket_session::SessionBase;

// Past the connection's own deadline, how long a caller waits for its thread.
constexpr std::chrono::seconds kThreadGrace{2};

bool AllDigits(const std::string& s) {
  // Refusing the empty text and all signs and blanks matters because std::stoi would accept "+80"
  // or " 80".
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
    // The colon and the percent sign are there for IPv6 literals and their zone suffixes.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// Splits an address into TLS flag, host, port and target, or gives nullopt. After the scheme,
// "srv:8443/ws" yields host "srv", port "8443" and target "/ws". The scheme must be in lower case.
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
  // Without a slash this takes the whole rest. A query directly after the host then lands in the
  // host or port and is refused below.
  std::string authority = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // Brackets keep the colons of an IPv6 literal apart from the port: "[::1]:8080" gives host "::1"
  // and port "8080". Only a colon may follow the closing bracket.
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
  // Covers both a missing port and a bare trailing colon.
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  // The digit and length checks come before std::stoi, so it cannot throw: "99999" converts and is
  // refused as above 65535, and "123456" is never converted.
  if (!ValidHost(a.host) || !AllDigits(a.port) || a.port.size() > 5 || std::stoi(a.port) > 65535 ||
      std::stoi(a.port) == 0) {
    return std::nullopt;
  }
  for (char c : a.target) {
    auto u = static_cast<unsigned char>(c);
    // Blanks, control characters and bytes outside ASCII are refused, since a line break or blank
    // would alter the handshake's request line.
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
  }
  return a;
}

}  // namespace

// The running thread uses this object through a bare `this`, so it has to be joined before the
// object goes. `done` becomes ready when the thread has run its last handler, which is how
// SendText and Disconnect notice an ended connection.
struct TKivraWebSocketClient::Connection {
  net::io_context io{1};  // first, so that it goes last and takes pending handlers along
  std::shared_ptr<SessionBase> session;
  std::promise<void> finished;
  // Has to follow `finished`, because members are initialized in the order of their declaration.
  std::future<void> done = finished.get_future();
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      // Nothing may escape the thread: an allocation that fails in a handler
      // ends the connection, not the process.
      for (;;) {
        // An exception from a handler leaves run() but does not stop the context, so the loop
        // calls it again and the handlers still pending, with any that Abort adds, get their turn.
        // A normal return ends the loop.
        try {
          io.run();
          break;
        } catch (const std::exception& e) {
          try {
            session->Abort(net::error::no_memory, e.what());
          } catch (...) {
            // Out of memory again: the loop runs on and ends the connection itself.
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
    // Makes a second call harmless. Finish must come from another thread, since a thread cannot
    // join itself.
    if (!thread.joinable()) return;
    io.stop();
    thread.join();
  }

  ~Connection() {
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
    // The session goes after the thread has ended but while `io`, which it was created with, still
    // exists.
    session.reset();
  }
};

TKivraWebSocketClient::TKivraWebSocketClient() = default;

// Waits at most 3 seconds for the close: 1 second given here plus kThreadGrace.
TKivraWebSocketClient::~TKivraWebSocketClient() { Disconnect(std::chrono::seconds(1)); }

TWebSocketConnectResult TKivraWebSocketClient::Connect(const std::string& address,
                                                       std::chrono::milliseconds timeout,
                                                       TWebSocketEvents events) {
  // The old connection is closed even when the new address then proves invalid.
  Disconnect(timeout);
  DisconnectReason.clear();
  std::optional<Address> parsed = ParseAddress(address);
  if (!parsed) {
    return {static_cast<std::int32_t>(net::error::invalid_argument), "Invalid WebSocket address"};
  }
  auto connection = std::make_shared<Connection>();
  std::unique_ptr<ssl::context> tls;
  if (parsed->tls) {
    // A failure here, such as an unusable authority file, is returned as a result before any
    // connection is attempted.
    try {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      AddTrustedAuthorities(tls->native_handle(), Trust);
      tls->set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error& e) {
      return {e.code().value(), e.code().message()};
    } catch (const ApiError& e) {
      return {static_cast<std::int32_t>(net::error::invalid_argument), e.what()};
    }
  }
  connection->session =
      MakeSession(connection->io, std::move(tls), *parsed, timeout, std::move(events));
  // Shared with the posted handler, so that the promise still exists if Connect gives up waiting
  // first.
  auto result = std::make_shared<std::promise<Result>>();
  std::future<Result> outcome = result->get_future();
  // Posted before the thread starts: run() returns at once when there is no work, and the thread
  // would end.
  net::post(connection->io, [session = connection->session, result] { session->Open(result); });
  connection->Start();
  // The session has the same timeout as its own deadline. With 5 seconds the caller waits up to 7,
  // which leaves the session time to report its own error.
  if (outcome.wait_for(timeout + kThreadGrace) != std::future_status::ready) {
    connection->Finish();
    return {static_cast<std::int32_t>(net::error::timed_out), "Connection timed out"};
  }
  Result r = outcome.get();
  if (r.StatusCode != 0) {
    connection->Finish();
    return r;
  }
  // Set only on success; after a failure the client stays unconnected, since Disconnect has
  // emptied `connection_`.
  connection_ = std::move(connection);
  return r;
}

void TKivraWebSocketClient::SendText(const std::string& text, std::chrono::milliseconds timeout) {
  // On an ended thread the posted write would never run, and the caller would wait out the whole
  // timeout.
  if (!connection_ ||
      connection_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    throw ApiError("The WebSocket is not connected");
  }
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> written = done->get_future();
  net::post(connection_->io,
            [session = connection_->session, text, done] { session->Write(text, done); });
  // A timeout does not withdraw the write: the handler holds its own copy of the text and may
  // still send it later.
  if (written.wait_for(timeout) != std::future_status::ready) {
    throw ApiError("Sending over the WebSocket timed out");
  }
  std::string error = written.get();
  // An empty text from Write stands for success.
  if (!error.empty()) throw ApiError(error);
}

void TKivraWebSocketClient::Disconnect(std::chrono::milliseconds timeout) {
  if (!connection_) return;
  // Moved out first, so that from here on the client counts as not connected.
  std::shared_ptr<Connection> connection = std::move(connection_);
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> close_done = closed->get_future();
  net::post(connection->io, [session = connection->session, closed] { session->Close(closed); });
  // A thread that has ended (the server closed) runs nothing more: no wait then.
  if (connection->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    close_done.wait_for(timeout + kThreadGrace);
  }
  // Runs whether or not the close completed in time.
  connection->Finish();
}

}  // namespace api_client
