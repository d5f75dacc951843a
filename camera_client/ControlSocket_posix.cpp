/*
 * Opens, connects and closes sockets on POSIX systems, with a connect that gives up at a time
 * limit or on a stop request.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "camera_client/ControlSocket.h"
#include "platform/cancellation.h"

namespace camera_client {

curl_socket_t NewSocket(const curl_sockaddr& address) {
  int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void CloseSocket(curl_socket_t socket) { ::close(socket); }

std::error_code ConnectBefore(curl_socket_t fd, const curl_sockaddr& address,
                              std::chrono::steady_clock::time_point limit) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, &address.addr, address.addrlen);
  int error = rc == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    // Stands unless poll reports the socket, so an expired limit and a stop request both come back
    // as timed out.
    error = ETIMEDOUT;
    while (std::chrono::steady_clock::now() < limit && !platform::Cancellation::Requested()) {
      pollfd p{fd, POLLOUT, 0};
      // Waiting in slices of 100 ms lets a stop request be noticed soon; SO_ERROR then gives the
      // connect's outcome, 0 for success.
      if (::poll(&p, 1, 100) > 0) {
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        break;
      }
    }
  }
  return {error, std::generic_category()};
}

}  // namespace camera_client
