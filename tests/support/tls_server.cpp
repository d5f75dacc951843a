#include "tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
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

std::string MakeCertificateValidFor(const TempDir& dir, const std::string& name,
                                    std::chrono::seconds from, std::chrono::seconds to,
                                    const std::string& common_name, const std::string& alt_name) {
  // openssl's command line takes no validity in the past: the library does.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a certificate");
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to.count()));
  X509_set_pubkey(x, key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, subject);
  if (!alt_name.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_name.c_str());
    if (ext == nullptr) throw std::runtime_error("bad subjectAltName " + alt_name);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  const std::string cert_file = dir.str() + "/" + name + ".pem";
  const std::string key_file = dir.str() + "/" + name + ".key";
  std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(cert_file.c_str(), "w"), std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(key_file.c_str(), "w"), std::fclose);
  if (!c || !k || PEM_write_X509(c.get(), x) != 1 ||
      PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write " + cert_file);
  }
  return cert_file;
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
