// The WebSocket handshake over the connected (and, for "wss", secured) stream.
#include "api_client/websocket/SessionImpl.h"
#include "platform/host_address.h"

namespace api_client::websocket_session {

void Session::Upgrade() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeout_;
  t.idle_timeout = kIdleTimeout;
  t.keep_alive_pings = true;
  ws_->set_option(t);
  ws_->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "Kivra_Orvane"); }));
  ws_->read_message_max(kMaxMessageBytes);
  auto self = shared_from_this();
  // An IPv6 literal needs its brackets here, or the port reads as part of it.
  ws_->async_handshake(response_, platform::UrlHost(address_.host) + ":" + address_.port,
                       address_.target,
                       [self](const beast::error_code& ec) { self->OnUpgrade(ec); });
}

void Session::OnUpgrade(const beast::error_code& ec) {
  if (ec == websocket::error::upgrade_declined && response_.result_int() != 0 && !timed_out_) {
    const unsigned status = response_.result_int();
    return Fail(ec, static_cast<std::int32_t>(status),
                "WebSocket upgrade declined: " + std::to_string(status) + " " +
                    std::string(response_.reason()));
  }
  if (ec || settled_) return Fail(ec);
  settled_ = true;
  deadline_.cancel();
  open_ = true;
  Status("WebSocket handshake complete");
  result_->set_value({0, "OK"});
  Read();
}

}  // namespace api_client::websocket_session
