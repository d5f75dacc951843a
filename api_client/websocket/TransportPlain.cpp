// "ws": the WebSocket straight over TCP.
#include <boost/beast/websocket/teardown.hpp>

#include "api_client/websocket/Transport.h"

namespace api_client::websocket_session {
namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(boost::asio::io_context& io) : socket_(io.get_executor()) {}

  Socket& socket() override { return socket_; }

  // There is no handshake, so `done` runs before this returns and the session's next step starts
  // inside the call.
  void Secure(const std::string&, const TWebSocketEvents*, DoneCompletion done) override {
    done(ErrorCode{});
  }

  // May complete with fewer bytes than the buffers hold; the count given to `done` tells how many
  // arrived.
  void ReadSome(const MutableBuffers& buffers, IoCompletion done) override {
    socket_.async_read_some(buffers, std::move(done));
  }

  void WriteSome(const ConstBuffers& buffers, IoCompletion done) override {
    socket_.async_write_some(buffers, std::move(done));
  }

  // Beast's own teardown for a TCP socket; it needs the role because client and server shut down
  // in a different order.
  void Teardown(boost::beast::role_type role, DoneCompletion done) override {
    boost::beast::websocket::async_teardown(role, socket_, std::move(done));
  }

 private:
  // Not yet open when constructed; async_connect opens it.
  Socket socket_;
};

}  // namespace

std::unique_ptr<Transport> MakePlainTransport(boost::asio::io_context& io) {
  return std::make_unique<PlainTransport>(io);
}

}  // namespace api_client::websocket_session
