// The texts of an open connection: those it sends, and the events pushed to it.
#include "ws_connection.h"

namespace biostar_sim {
namespace {

// Runs an upgraded connection until a read fails. Read() and OnText() take turns, so one read is
// pending at a time, and a text naming a valid session puts its token in the connection's table
// entry. Send() queues texts and WriteNext() drains them one by one. The queue and writing_ belong
// to the I/O thread, the table and the unnamed count to server_->mutex.
constexpr const char* kSessionPrefix = "bs-session-id=";

}  // namespace

void Send(Connection& connection, const std::string& text) { connection.Send(text); }

void Connection::Send(const std::string& text) {
  auto self = shared_from_this();
  net::post(ws_.get_executor(), [self, text] {
    self->queue_.push_back(text);
    if (!self->writing_) self->WriteNext();
  });
}

void Connection::Unregister() {
  std::lock_guard lock(server_->mutex);
  auto it = server_->connections.find(id_);
  if (it == server_->connections.end()) return;
  // Naming a session already lowered the count, so a named entry must not lower it again: the
  // count is unsigned and would wrap from 0.
  if (it->second.token.empty()) --server_->unnamed;
  server_->connections.erase(it);
  server_->changed.notify_all();
}

void Connection::Read() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](const beast::error_code& ec, std::size_t) { self->OnText(ec); });
}

void Connection::OnText(const beast::error_code& ec) {
  if (ec) return Unregister();
  const std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  server_->record("WS", "/wsapi", {}, text, remote_port_, 0);
  if (!named_ && text.rfind(kSessionPrefix, 0) == 0) {
    // "bs-session-id=abc" gives "abc"; an empty or invalid token leaves the connection unnamed,
    // free to try again.
    const std::string token = text.substr(std::char_traits<char>::length(kSessionPrefix));
    // Checked without the server's lock: the check takes the state's.
    if (!token.empty() && server_->valid(token)) {
      named_ = true;
      std::lock_guard lock(server_->mutex);
      auto it = server_->connections.find(id_);
      if (it != server_->connections.end()) {
        it->second.token = token;
        --server_->unnamed;
        server_->changed.notify_all();
      }
    }
  }
  Read();
}

void Connection::WriteNext() {
  writing_ = true;
  ws_.text(true);
  auto self = shared_from_this();
  // The text stays at the front of the queue until the write completes, because the buffer only
  // points to it; push_back on a deque does not move it.
  ws_.async_write(net::buffer(queue_.front()), [self](const beast::error_code& ec, std::size_t) {
    self->queue_.pop_front();
    self->writing_ = false;
    if (ec) {
      self->queue_.clear();
      return;
    }
    if (!self->queue_.empty()) self->WriteNext();
  });
}

}  // namespace biostar_sim
