// The read loop of an open connection.
#include <boost/beast/core/buffers_to_string.hpp>

#include "api_client/websocket/SessionImpl.h"

namespace api_client::websocket_session {

// Only one read is pending at a time: OnRead starts the next one after it has dealt with the last.
void Session::Read() {
  auto self = shared_from_this();
  ws_->async_read(buffer_, [self](const beast::error_code& ec, std::size_t) { self->OnRead(ec); });
}

void Session::OnRead(const beast::error_code& ec) {
  if (ec) {
    open_ = false;
    if (quiet_) return;
    // A close frame read is the server's word, whatever the transport did next:
    // over TLS a proxy may drop the connection without ending TLS after it.
    const auto& reason = ws_->reason();
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
      Report(events_.Disconnected, static_cast<std::int32_t>(reason.code),
             std::string(reason.reason.c_str()));
    } else {
      const std::string words = TransportErrorText(ec);
      Report(events_.Error, ec.value(), words);
      Report(events_.Disconnected, ec.value(), words);
    }
    return;
  }
  if (!quiet_) {
    std::string text;
    try {
      text = beast::buffers_to_string(buffer_.data());
    } catch (const std::bad_alloc&) {
      return Abort(net::error::no_memory, "Out of memory reading the event stream");
    }
    if (const auto& backlog = events_.Backlog) {
      backlog->Add(text.size());
      if (backlog->Bytes() > kMaxWebSocketBacklogBytes) {
        backlog->Release(text.size());
        return Abort(net::error::no_buffer_space,
                     "Connection dropped: the events were not taken in time (more than " +
                         std::to_string(kMaxWebSocketBacklogBytes >> 20) + " MiB waiting)");
      }
    }
    Report(events_.DataIn, std::move(text));
  }
  buffer_.consume(buffer_.size());
  Read();
}

}  // namespace api_client::websocket_session
