#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api_client/Trust.h"

namespace api_client {

class TTrustCheck;

// Texts handed to DataIn that their owner has not dealt with yet. The
// connection adds each text's size; the owner releases it once it is done.
class TWebSocketBacklog {
 public:
  void Add(std::size_t bytes) { bytes_ += bytes; }
  void Release(std::size_t bytes) { bytes_ -= bytes; }
  std::size_t Bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
};

// An owner that lets more than this wait is too slow for the stream.
constexpr std::size_t kMaxWebSocketBacklogBytes = 32u << 20;

// What an open connection reports. Every callback runs on the connection's own
// I/O thread; whoever owns the client moves the news to its thread.
struct TWebSocketEvents {
  std::function<void(const std::string& event, std::int32_t status, const std::string& description)>
      ConnectionStatus;
  std::function<void(std::string text)> DataIn;
  // The connection ended by itself (closed by the server or broken).
  std::function<void(std::int32_t status, const std::string& description)> Disconnected;
  // Reported just before Disconnected when the connection broke rather than closed.
  std::function<void(std::int32_t code, const std::string& description)> Error;
  // Once per server certificate of a "wss" address; `accept` comes in as the
  // system's trust decision (certificate chain and host name). The handler is
  // told the decision; what it writes into `accept` does not change it.
  std::function<void(const std::string& subject, const std::string& issuer,
                     const std::string& status, bool& accept)>
      SSLServerAuthentication;
  // When set, every text given to DataIn is counted here; once the owner has
  // more than kMaxWebSocketBacklogBytes waiting, the connection is dropped as
  // broken (Error, then Disconnected) rather than letting memory grow.
  std::shared_ptr<TWebSocketBacklog> Backlog;
  // When set, decides on a "wss" server's certificate after the system's
  // check, so that a certificate the administrator confirmed is accepted too
  // (ServerTrust.h); a refusal's description then names its fingerprints.
  std::shared_ptr<TTrustCheck> Trust;
};

struct TWebSocketConnectResult {
  std::int32_t StatusCode = 0;  // 0 when open
  std::string Description;
};

// The event-stream connection, for "ws://" and "wss://" addresses. While a
// connection is open one I/O thread of its own does every read and write.
// Use an instance from one thread only.
class TKivraWebSocketClient {
 public:
  TKivraWebSocketClient();
  ~TKivraWebSocketClient();
  TKivraWebSocketClient(const TKivraWebSocketClient&) = delete;
  TKivraWebSocketClient& operator=(const TKivraWebSocketClient&) = delete;

  // The owner's view: set by its handlers, not by the connection.
  bool Connected = false;
  // Why the last connection ended as its handlers were told: the server's close
  // code and reason, or the error; empty while none has ended.
  std::string DisconnectReason;
  // What a "wss" connection trusts, as the REST calls do.
  TTrustConfig Trust;

  // Opens `address` (name look-up, TCP, TLS for "wss", WebSocket handshake)
  // within `timeout` and returns once it is open or has failed; a declined
  // upgrade gives the HTTP status. Ends any earlier connection first.
  TWebSocketConnectResult Connect(const std::string& address, std::chrono::milliseconds timeout,
                                  TWebSocketEvents events);
  // Sends one text message and returns once it is written; ApiError when it
  // cannot be, or after `timeout`.
  void SendText(const std::string& text, std::chrono::milliseconds timeout);
  // Closes the connection (close handshake within `timeout`) and ends its
  // thread. Nothing is reported afterwards. Does nothing when none is open.
  void Disconnect(std::chrono::milliseconds timeout);

  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace api_client
