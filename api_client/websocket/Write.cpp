// Sending texts.
#include "api_client/websocket/SessionImpl.h"

namespace api_client::websocket_session {

void Session::Write(std::string text, std::shared_ptr<std::promise<std::string>> done) {
  if (!open_ || closing_) {
    done->set_value("The WebSocket is not connected");
    return;
  }
  // The text stays in the queue until its write ends, because net::buffer only points at it.
  queue_.push_back({std::move(text), std::move(done)});
  // Beast allows one outstanding async_write per stream, so a text queued meanwhile waits for the
  // handler below to start it.
  if (!writing_) WriteNext();
}

void Session::WriteNext() {
  writing_ = true;
  ws_->text(true);
  auto self = shared_from_this();
  ws_->async_write(net::buffer(queue_.front().text),
                   [self](const beast::error_code& ec, std::size_t) {
                     // Moved out first, since pop_front destroys the entry that holds the promise.
                     auto done = std::move(self->queue_.front().done);
                     self->queue_.pop_front();
                     self->writing_ = false;
                     done->set_value(ec ? ec.message() : std::string());
                     if (!self->queue_.empty() && !self->closing_) self->WriteNext();
                   });
}

}  // namespace api_client::websocket_session
