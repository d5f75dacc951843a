#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kivra_test {

// A TCP port on 127.0.0.1 free a moment ago, for a server that cannot be told
// port 0 (it may be taken meanwhile: such a server is started again on another).
int FreeLoopbackPort();

// A TCP listener on 127.0.0.1 that accepts connections, counts them and closes
// them at once: a stand-in for a proxy that a test wants never (or always) reached.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that takes connections and never answers: a device
// that has hung. Connections wait in the queue until they give up.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kivra_test
