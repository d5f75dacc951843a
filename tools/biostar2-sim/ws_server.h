#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace biostar_sim {

// The event WebSocket "/wsapi", on connections handed over by the REST
// server's port (as the real server serves both) and on an extra port of its
// own. A connection delivers
// once it has sent "bs-session-id=<token>" for a valid session and that
// session has posted "events/start"; it stops at "events/stop", logout or the
// end of the connection. One I/O thread does every read and write.
class WsServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Called for the upgrade request (its status 101, or 404 when refused) and
  // for every text that a connection sends (method "WS").
  using Recorder =
      std::function<void(const std::string& method, const std::string& path, Headers headers,
                         const std::string& body, int remote_port, int status)>;
  using SessionCheck = std::function<bool(const std::string& token)>;

  WsServer(Recorder record, SessionCheck valid_session);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free one) as well; the bound port, or -1.
  int Listen(int port);
  // Takes over an accepted connection whose request has not been read yet.
  void Adopt(int socket_fd);

  void StartSession(const std::string& token);
  void StopSession(const std::string& token);
  void StopAllSessions();
  // While a connection is open that has not named its session yet, waits up to
  // `timeout` for one to name `token`.
  void WaitForSession(const std::string& token, std::chrono::milliseconds timeout);
  // Sends `text` to every delivering connection; texts keep their order.
  void Push(const std::string& text);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace biostar_sim
