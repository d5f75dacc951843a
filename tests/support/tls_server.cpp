#include "tls_server.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace kivra_test {

std::string MakeCertificate(const TempDir& dir, const std::string& name, const std::string& subject,
                            const std::string& alt_name) {
  const std::string cert = dir.str() + "/" + name + ".pem";
  std::vector<std::string> argv{"/usr/bin/openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "rsa:2048",
                                "-nodes",
                                "-keyout",
                                dir.str() + "/" + name + ".key",
                                "-out",
                                cert,
                                "-days",
                                "1",
                                "-subj",
                                subject};
  if (!alt_name.empty()) {
    argv.push_back("-addext");
    argv.push_back("subjectAltName=" + alt_name);
  }
  auto made = Run(argv);
  if (made.exit_code != 0) throw std::runtime_error("openssl req: " + made.output);
  return cert;
}

std::string OpensslFingerprint(const std::string& cert) {
  auto out = Run({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  if (out.exit_code != 0) throw std::runtime_error("openssl x509: " + out.output);
  std::string text = out.output.substr(out.output.find('=') + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TlsFront::TlsFront(const TempDir& dir, const std::string& name, int target_port, int port) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{KIVRA_PYTHON3,
                               std::string(KIVRA_SOURCE_DIR) + "/tests/support/tls_front.py",
                               dir.str() + "/" + name + ".pem", dir.str() + "/" + name + ".key",
                               std::to_string(target_port), std::to_string(port)},
      dir.path() / (name + "-front.log"));
  if (!process_->WaitForOutput("PORT ", std::chrono::seconds(10))) {
    throw std::runtime_error("tls_front.py did not start: " + process_->Output());
  }
  const std::string out = process_->Output();
  port_ = std::stoi(out.substr(out.find("PORT ") + 5));
}

}  // namespace kivra_test
