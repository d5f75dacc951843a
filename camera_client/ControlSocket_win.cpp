/*
 * Opens, connects and closes sockets through Winsock, with a connect that gives up at a time limit
 * or on a stop request.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "camera_client/ControlSocket.h"
#include "platform/cancellation.h"
#include "platform/system_error_win.h"

namespace camera_client {
namespace {

std::error_code SocketError(int code) {
  return platform::WindowsErrorCode(static_cast<std::uint32_t>(code));
}

}  // namespace

curl_socket_t NewSocket(const curl_sockaddr& address) {
  return WSASocketW(address.family, address.socktype, address.protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void CloseSocket(curl_socket_t socket) { closesocket(socket); }

std::error_code ConnectBefore(curl_socket_t socket, const curl_sockaddr& address,
                              std::chrono::steady_clock::time_point limit) {
  u_long non_blocking = 1;
  ioctlsocket(socket, FIONBIO, &non_blocking);
  if (connect(socket, &address.addr, static_cast<int>(address.addrlen)) == 0) return {};
  int error = WSAGetLastError();
  // WSAEWOULDBLOCK only means that the connect is under way; another code is a failure already
  // known.
  if (error != WSAEWOULDBLOCK) return SocketError(error);
  while (std::chrono::steady_clock::now() < limit && !platform::Cancellation::Requested()) {
    // A failed connection is reported in the exception set, not the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    // 100000 microseconds, so the limit and a stop request are looked at about ten times a second.
    timeval wait{0, 100000};
    if (select(0, nullptr, &writable, &failed, &wait) > 0) {
      error = 0;
      int len = sizeof error;
      getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
      // A socket in the exception set has failed even if SO_ERROR reads 0, so a code is supplied
      // to keep it from passing as connected.
      if (error == 0 && FD_ISSET(socket, &failed)) error = WSAECONNREFUSED;
      return error == 0 ? std::error_code() : SocketError(error);
    }
  }
  // Reached by an expired limit and by a stop request alike.
  return SocketError(WSAETIMEDOUT);
}

}  // namespace camera_client
