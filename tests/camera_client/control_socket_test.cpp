// The FTP control connection's own TCP connect, with its time-out, over loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <string>

#include "camera_client/ControlSocket.h"

namespace {

using boost::asio::ip::tcp;
using std::chrono::steady_clock;

// What libcurl hands the open-socket callback: room for an IPv6 address after the head.
struct Address {
  curl_sockaddr head;
  char room[64];
};

Address AddressOf(const tcp::endpoint& endpoint) {
  Address a{};
  a.head.family = endpoint.protocol().family();
  a.head.socktype = SOCK_STREAM;
  a.head.protocol = IPPROTO_TCP;
  a.head.addrlen = static_cast<unsigned int>(endpoint.size());
  std::memcpy(&a.head.addr, endpoint.data(), endpoint.size());
  return a;
}

class ControlSocketTest : public ::testing::TestWithParam<const char*> {
 protected:
  boost::asio::io_context io_;
};

TEST_P(ControlSocketTest, ConnectsToAListenerAndNamesItsPort) {
  tcp::acceptor listener(io_, tcp::endpoint(boost::asio::ip::make_address(GetParam()), 0));
  Address address = AddressOf(listener.local_endpoint());
  EXPECT_EQ(camera_client::AddressPort(address.head), listener.local_endpoint().port());

  curl_socket_t socket = camera_client::NewSocket(address.head);
  ASSERT_NE(socket, CURL_SOCKET_BAD);
  auto started = steady_clock::now();
  std::error_code error =
      camera_client::ConnectBefore(socket, address.head, started + std::chrono::seconds(5));
  EXPECT_FALSE(error) << error.message();
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2));
  tcp::socket accepted(io_);
  listener.accept(accepted);
  EXPECT_TRUE(accepted.is_open());
  camera_client::CloseSocket(socket);
}

TEST_P(ControlSocketTest, AClosedPortIsRefusedAtOnceNotTimedOut) {
  tcp::endpoint endpoint;
  {
    // A port that was free a moment ago and now has no listener.
    tcp::acceptor listener(io_, tcp::endpoint(boost::asio::ip::make_address(GetParam()), 0));
    endpoint = listener.local_endpoint();
  }
  Address address = AddressOf(endpoint);
  curl_socket_t socket = camera_client::NewSocket(address.head);
  ASSERT_NE(socket, CURL_SOCKET_BAD);
  std::error_code error = camera_client::ConnectBefore(
      socket, address.head, steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(error, std::errc::connection_refused) << error.message();
  // The system's own words, not a number the C library has no text for.
  EXPECT_EQ(error.message().find("Unknown error"), std::string::npos) << error.message();
  camera_client::CloseSocket(socket);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ControlSocketTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
