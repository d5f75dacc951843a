// A connection's request: the upgrade to "/wsapi", or a 404 for anything else.
#include "ws_connection.h"

namespace biostar_sim {

// Takes an accepted socket through its HTTP request. A read races a ten-second deadline, then the
// request is either answered with a 404 or recorded as 101 and left in request_ for Upgrade() to
// use. Each pending handler holds a shared_ptr to the connection, which keeps it alive, as the
// server's table has just a weak_ptr.
Connection::Connection(Socket socket, WsServer::Impl* server)
    : ws_(std::move(socket)), deadline_(ws_.get_executor()), server_(server) {
  beast::error_code ec;
  // When the peer is already gone, the error overload gives a default endpoint, so port 0 is
  // recorded and nothing is thrown.
  remote_port_ = ws_.next_layer().remote_endpoint(ec).port();
}

void StartConnection(Socket socket, WsServer::Impl* server) {
  std::make_shared<Connection>(std::move(socket), server)->Start();
}

void Connection::Start() {
  auto self = shared_from_this();
  deadline_.expires_after(std::chrono::seconds(10));
  deadline_.async_wait([self](const beast::error_code& ec) {
    // Cancelling the timer also runs this handler, with an error set; without this return the
    // upgraded socket would be closed.
    if (ec) return;
    beast::error_code ignored;
    self->ws_.next_layer().close(ignored);
  });
  http::async_read(ws_.next_layer(), buffer_, request_,
                   [self](const beast::error_code& ec, std::size_t) { self->OnRequest(ec); });
}

void Connection::OnRequest(const beast::error_code& ec) {
  if (ec) return;
  WsServer::Headers headers;
  for (const auto& field : request_) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const std::string target(request_.target());
  const std::string method(request_.method_string());
  // The whole target is compared, so "/wsapi?x=1" gets the 404 too.
  if (target != "/wsapi" || !websocket::is_upgrade(request_)) {
    server_->record(method, target, std::move(headers), request_.body(), remote_port_, 404);
    response_.result(http::status::not_found);
    response_.version(request_.version());
    response_.set(http::field::content_type, "application/json;charset=UTF-8");
    response_.body() = R"({"Response":{"code":"404","message":"Not found."}})";
    response_.keep_alive(false);
    response_.prepare_payload();
    // The deadline keeps running on this path, so it also bounds a write to a client that does not
    // read.
    auto self = shared_from_this();
    http::async_write(ws_.next_layer(), response_, [self](const beast::error_code&, std::size_t) {
      beast::error_code ignored;
      self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    });
    return;
  }
  server_->record(method, target, std::move(headers), "", remote_port_, 101);
  // From here the WebSocket keeps the time.
  deadline_.cancel();
  Upgrade();
}

}  // namespace biostar_sim
