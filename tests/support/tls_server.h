#pragma once
// Certificates and TLS servers that tests make for themselves.
#include <chrono>
#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kivra_test {

// A self-signed certificate: <dir>/<name>.pem and its key <dir>/<name>.key.
// `subject` such as "/CN=127.0.0.1"; `alt_name` such as "IP:127.0.0.1", or
// empty for none. Returns the certificate's path.
std::string MakeCertificate(const TempDir& dir, const std::string& name = "cert",
                            const std::string& subject = "/CN=127.0.0.1",
                            const std::string& alt_name = "IP:127.0.0.1");

// The same, valid from now + `from` to now + `to`, either of which may lie in
// the past: an expired certificate, or one not valid yet. `common_name` such as "127.0.0.1".
std::string MakeCertificateValidFor(const TempDir& dir, const std::string& name,
                                    std::chrono::seconds from, std::chrono::seconds to,
                                    const std::string& common_name = "127.0.0.1",
                                    const std::string& alt_name = "IP:127.0.0.1");

// The SHA-256 fingerprint of a PEM certificate file as openssl prints it ("AB:CD:...").
std::string OpensslFingerprint(const std::string& cert);

// A TLS front (tests/support/tls_front.py) on 127.0.0.1 before a plain server
// on `target_port`, with the certificate <dir>/<name>.pem; on `port`, or a
// free one when 0.
class TlsFront {
 public:
  TlsFront(const TempDir& dir, const std::string& name, int target_port, int port = 0);
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace kivra_test
