#pragma once

#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// A certificate authority made for one test, and a server certificate it
// signed for 127.0.0.1, ::1 and localhost.
class TestAuthority {
 public:
  TestAuthority();
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::string cert_file() const { return (dir_.path() / "server.pem").string(); }
  std::string key_file() const { return (dir_.path() / "server.key").string(); }

 private:
  TempDir dir_;
};

// nginx, a server nobody here wrote, in front of a Biostar2 simulator: TLS
// (with HTTP/2 offered and few requests per connection) on 127.0.0.1 and ::1,
// and plain HTTP on both too, passing the WebSocket upgrade on. Also answers
// "/moved/..." with a redirect and "/gzip/..." with a body that claims gzip.
class NginxTlsProxy {
 public:
  // Empty when nginx can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  NginxTlsProxy(int backend_port, const TestAuthority& authority);
  ~NginxTlsProxy();
  NginxTlsProxy(const NginxTlsProxy&) = delete;
  NginxTlsProxy& operator=(const NginxTlsProxy&) = delete;

  int tls_port() const { return tls_port_; }
  int plain_port() const { return plain_port_; }
  std::string tls_port_text() const { return std::to_string(tls_port_); }
  std::string plain_port_text() const { return std::to_string(plain_port_); }
  // nginx's error log and access log.
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int tls_port_ = 0;
  int plain_port_ = 0;
};

}  // namespace kivra_test
