// A broken connection in an administrator's words, not the library's.
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "api_client/websocket/SessionImpl.h"

namespace api_client::websocket_session {

std::string TransportErrorText(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) {
    return "the server closed the connection without closing the stream";
  }
  if (ec == net::ssl::error::stream_truncated) {
    return "the server closed the connection without ending it in TLS";
  }
  if (ec == net::error::connection_reset) return "the connection was reset";
  if (ec == net::error::connection_aborted) return "the connection was aborted";
  if (ec == net::error::broken_pipe) return "the connection broke while sending";
  if (ec == net::error::timed_out || ec == beast::error::timeout) {
    return "the server stopped answering (not even a ping)";
  }
  if (ec == net::error::network_unreachable || ec == net::error::host_unreachable) {
    return "the server is out of reach";
  }
  return "the connection failed: " + ec.message();
}

}  // namespace api_client::websocket_session
