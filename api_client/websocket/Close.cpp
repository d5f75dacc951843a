// The close handshake.
#include "api_client/websocket/SessionImpl.h"

namespace api_client::websocket_session {

void Session::Close(std::shared_ptr<std::promise<void>> closed) {
  // Set before anything is closed, so the read that this ends returns from OnRead without
  // reporting Disconnected.
  quiet_ = true;
  settled_ = true;
  deadline_.cancel();
  resolver_.cancel();
  // While a write is under way no close frame is sent: the socket is closed directly and `closed`
  // is set at once.
  if (open_ && !closing_ && !writing_) {
    closing_ = true;
    auto self = shared_from_this();
    ws_->async_close(websocket::close_code::normal, [self, closed](const beast::error_code&) {
      beast::error_code ignored;
      self->socket().close(ignored);
      closed->set_value();
    });
  } else {
    beast::error_code ignored;
    socket().close(ignored);
    closed->set_value();
  }
}

}  // namespace api_client::websocket_session
