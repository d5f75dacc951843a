/*
 * Opens loopback sockets on ports the kernel picks, for tests that need a peer with a fixed,
 * simple behaviour. One listener runs a thread that accepts, counts and closes; the other never
 * accepts, so the kernel alone completes the handshakes.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kivra_test {
namespace {

// A socket listening on 127.0.0.1 at a free port.
int Listen(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0 at bind, which makes the kernel choose one; getsockname then writes the
  // chosen port back into the address.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener() {
  fd_ = Listen(16, port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop see stop_ even when nobody connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Counted before the close, so a client that sees its connection end is already included.
      ++connections_;
      close(client);
    }
  });
}

LoopbackListener::~LoopbackListener() {
  stop_ = true;
  // The thread must be gone before fd_ is closed, or it could poll a descriptor number that has
  // been reused.
  thread_.join();
  close(fd_);
}

SilentListener::SilentListener() { fd_ = Listen(128, port_); }

SilentListener::~SilentListener() { close(fd_); }

}  // namespace kivra_test
