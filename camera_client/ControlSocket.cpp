// What both systems' control sockets share; only the headers that define the
// address structures differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "camera_client/ControlSocket.h"

namespace camera_client {

int AddressPort(const curl_sockaddr& address) {
  if (address.family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_port);
  }
  if (address.family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_port);
  }
  return 0;
}

}  // namespace camera_client
