#pragma once
// What the client's front shares with the connection itself. Only the
// connection's own files include Boost.Beast, each for one part of it, so
// that none of them takes long to compile.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api_client/WebSocketClient.h"

namespace api_client::websocket_session {

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // All three run on the I/O thread.
  virtual void Open(std::shared_ptr<std::promise<TWebSocketConnectResult>> result) = 0;
  virtual void Write(std::string text, std::shared_ptr<std::promise<std::string>> done) = 0;
  // `closed` is set once the close handshake is over, or at once when there is none.
  virtual void Close(std::shared_ptr<std::promise<void>> closed) = 0;
  virtual void Abort(int code, const std::string& description) = 0;
};

// `tls` is null for "ws".
std::shared_ptr<SessionBase> MakeSession(boost::asio::io_context& io,
                                         std::unique_ptr<boost::asio::ssl::context> tls,
                                         Address address, std::chrono::milliseconds timeout,
                                         TWebSocketEvents events);

}  // namespace api_client::websocket_session
