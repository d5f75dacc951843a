// The event server's front: listening, handing over and the sessions' state.
// The connections themselves (Boost.Beast) are in ws_connection*.cpp.
#include "ws_server.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "ws_impl.h"

namespace biostar_sim {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

// Accepts sockets from its own listener or through Adopt() and starts a connection for each on the
// one I/O thread. Callers on other threads share state with the connections under impl_->mutex:
// the started tokens, and the token that each connection has named. Push() sends where the two
// match. Accept() re-arms itself after every result except an abort, so one failed accept does not
// end the listening.
void WsServer::Impl::Accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, Socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) StartConnection(std::move(socket), this);
    Accept();
  });
}

WsServer::WsServer(Recorder record, SessionCheck valid_session)
    : impl_(std::make_shared<Impl>(std::move(record), std::move(valid_session))) {
  // The work guard in Impl keeps run() from returning while no socket is open yet.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsServer::~WsServer() {
  // Pending handlers are abandoned, not finished. The join must come before Impl is freed, since
  // the thread uses it through a raw pointer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int WsServer::Listen(int port) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  // With port 0 the system picks the port, so the number is read back from the bound socket.
  const int bound = impl_->acceptor.local_endpoint(ec).port();
  if (ec) return -1;
  net::post(impl_->io, [impl = impl_.get()] { impl->Accept(); });
  return bound;
}

void WsServer::Adopt(int socket_fd) {
  net::post(impl_->io, [impl = impl_.get(), socket_fd] {
    Socket socket(impl->io);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), socket_fd, ec);
    // A failed assign leaves the descriptor with this code, which has to close it.
    if (ec) {
      ::close(socket_fd);
      return;
    }
    StartConnection(std::move(socket), impl);
  });
}

void WsServer::StartSession(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  // A set, so starting a session twice still needs one stop.
  impl_->started.insert(token);
}

void WsServer::StopSession(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->started.erase(token);
}

void WsServer::StopAllSessions() {
  std::lock_guard lock(impl_->mutex);
  impl_->started.clear();
}

void WsServer::WaitForSession(const std::string& token, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] {
    // With no unnamed connection left there is nothing to wait for, even if none has this token.
    if (impl_->unnamed == 0) return true;
    for (const auto& [id, entry] : impl_->connections) {
      if (entry.token == token) return true;
    }
    return false;
  });
}

void WsServer::Push(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [id, entry] : impl_->connections) {
    if (entry.token.empty() || impl_->started.count(entry.token) == 0) continue;
    // An entry can outlive its connection, so lock() may give null. Sending under the mutex gives
    // concurrent pushes the same order on every connection.
    if (auto connection = entry.connection.lock()) Send(*connection, text);
  }
}

}  // namespace biostar_sim
