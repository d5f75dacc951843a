// A connection's WebSocket handshake.
#include "ws_connection.h"

namespace biostar_sim {

void Connection::Upgrade() {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Counted before the answer goes out: a client that has its answer may name
  // its session and start it at once, and the start waits for unnamed ones.
  Register();
  auto self = shared_from_this();
  ws_.async_accept(request_, [self](const beast::error_code& e) {
    if (e) return self->Unregister();
    self->Read();
  });
}

void Connection::Register() {
  std::lock_guard lock(server_->mutex);
  id_ = server_->next_id++;
  server_->connections[id_] = {weak_from_this(), ""};
  ++server_->unnamed;
  server_->changed.notify_all();
}

}  // namespace biostar_sim
