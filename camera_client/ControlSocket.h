#pragma once

#include <curl/curl.h>

#include <chrono>
#include <system_error>

namespace camera_client {

// The system's side of the FTP control connection, which the session connects
// itself so that the TCP connection has a time-out of its own.

// The port `address` names; 0 for a family other than IPv4 and IPv6.
int AddressPort(const curl_sockaddr& address);

// A socket as libcurl asks for one, not inherited by programs this one starts;
// CURL_SOCKET_BAD when the system gives none.
curl_socket_t NewSocket(const curl_sockaddr& address);

void CloseSocket(curl_socket_t socket);

// Connects `socket` to `address`, waiting until `limit` at most and less on a
// stop request; std::errc::timed_out when it ended so. The socket is left
// non-blocking, as libcurl has it.
std::error_code ConnectBefore(curl_socket_t socket, const curl_sockaddr& address,
                              std::chrono::steady_clock::time_point limit);

}  // namespace camera_client
