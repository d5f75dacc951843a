// The camera's HTTP answer against a peer that never stops sending.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "camera_client/CameraHttp.h"

namespace {

// Answers every request with a status and then a body that never ends.
class EndlessPeer {
 public:
  explicit EndlessPeer(int status) : status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }
  long long sent() const { return sent_; }

 private:
  void Serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    std::string head =
        "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: text/plain\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'v');
    while (!stop_) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += n;
    }
    ::close(fd);
  }

  int status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

long g_protocol_error = 0;
void OnProtocolError(long status) { g_protocol_error = status; }

TEST(CameraHttpTest, AnEndlessAnswerIsCutAtItsStart) {
  EndlessPeer peer(200);
  auto start = std::chrono::steady_clock::now();
  std::string body = TCameraHttp::GetVersion("127.0.0.1", peer.port(), "u", "p", OnProtocolError);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(TCameraHttp::kRequestTimeoutMs))
      << "the transfer ended by the cap, not by the time-out";
  EXPECT_EQ(body.size(), 64u * 1024);
  EXPECT_EQ(body.find_first_not_of('v'), std::string::npos);
}

TEST(CameraHttpTest, AnEndlessAnswerStillCarriesItsStatus) {
  {
    EndlessPeer peer(200);
    EXPECT_NO_THROW(
        TCameraHttp::LoadWhiteList("127.0.0.1", peer.port(), "u", "p", OnProtocolError));
  }
  EndlessPeer refusing(401);
  g_protocol_error = 0;
  EXPECT_THROW(TCameraHttp::LoadWhiteList("127.0.0.1", refusing.port(), "u", "p", OnProtocolError),
               std::runtime_error);
  EXPECT_EQ(g_protocol_error, 401);
}

}  // namespace
