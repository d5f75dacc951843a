#pragma once
// One connection of the event server. Its parts are compiled in separate files
// (request, upgrade, texts): Beast's operations are slow to compile together.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "ws_impl.h"

namespace biostar_sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, WsServer::Impl* server);

  void Start();
  void Send(const std::string& text);

 private:
  void OnRequest(const beast::error_code& ec);
  void Upgrade();
  void Register();
  void Unregister();
  void Read();
  void OnText(const beast::error_code& ec);
  void WriteNext();

  // Without permessage-deflate, which the server never accepts, and over the
  // bare socket (the WebSocket keeps its own time, `deadline_` the request's):
  // much less code in every operation.
  websocket::stream<Socket, false> ws_;
  Timer deadline_;
  WsServer::Impl* server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool named_ = false;
  std::uint64_t id_ = 0;
  int remote_port_ = 0;
};

}  // namespace biostar_sim
