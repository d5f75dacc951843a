#pragma once
// The one certificate of its own a site's Biostar2 server may present: once the
// administrator has confirmed it, REST and the event stream accept exactly that
// certificate besides whatever the system's store trusts. Verification itself
// is never turned off.
#include <openssl/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace api_client {

// A server certificate as the administrator is shown it.
struct TServerCertificate {
  std::string Pem;  // the certificate itself
  std::string Subject;
  std::string Issuer;
  std::string NotBefore;  // "2026-12-21 06:00:00 UTC"
  std::string NotAfter;
  std::string Fingerprint;  // SHA-256 of its DER form, "AB:CD:...:EF"
};

// Reads one PEM certificate; throws ApiError when `pem` holds none.
TServerCertificate CertificateFromPem(const std::string& pem);
TServerCertificate DescribeCertificate(X509* cert);
// Why `cert` is not valid at `now` ("expired on 2026-12-21 06:00:00 UTC", "not
// valid before ..."); empty when it is.
std::string CertificateDateProblem(const TServerCertificate& cert, std::time_t now);
// Fingerprints compare without regard to letter case, colons or blanks.
bool SameFingerprint(const std::string& a, const std::string& b);

// "trusted-server.pem" in the machine state folder.
std::filesystem::path TrustedServerFile();
// The stored certificate, nullopt when none is; throws ApiError when the file
// is there but holds no certificate.
std::optional<TServerCertificate> LoadTrustedServer();
// Replaces the stored certificate at once (a reader sees the old or the new one).
void StoreTrustedServer(const TServerCertificate& cert);

// Makes OpenSSL's verification of every connection of `ctx` check that the
// server's certificate names `host` (an IP address or a DNS name). False when
// it cannot, an empty host included: the connection must then not be made.
bool RequireName(SSL_CTX* ctx, const std::string& host);

// One TLS connection's check of the server's certificate, told every step of
// OpenSSL's verification.
class TTrustCheck {
 public:
  // `ca_file`: the site's own authorities ("kivra-api-ca-file"), named in Explain.
  explicit TTrustCheck(std::optional<TServerCertificate> pinned, std::string ca_file = {})
      : pinned_(std::move(pinned)), ca_file_(std::move(ca_file)) {}

  // `verified` is OpenSSL's verdict (chain, dates, host name) for the
  // certificate `store` is at; a chain whose server certificate is the pinned
  // one is accepted whatever that verdict. Returns the decision.
  bool Decide(bool verified, X509_STORE_CTX* store);
  bool HasPin() const { return pinned_.has_value(); }
  const std::optional<TServerCertificate>& Pinned() const { return pinned_; }
  // Before a new connection: nothing refused yet.
  void Forget() {
    refused_.reset();
    reason_.clear();
  }
  // The certificate that was refused, when one was.
  const std::optional<TServerCertificate>& Refused() const { return refused_; }
  // Why the server was refused, naming the fingerprints and the way to trust
  // it; empty when no certificate was refused.
  std::string Explain() const;

 private:
  std::optional<TServerCertificate> pinned_;
  std::string ca_file_;
  std::optional<TServerCertificate> refused_;
  std::string reason_;
  int error_ = 0;  // OpenSSL's verification error for the refused certificate
};

// Connects to the https address `url` and returns the certificate its server
// presents, without sending any request. The handshake ends right after the
// certificate arrives unless the system already trusts it.
TServerCertificate FetchServerCertificate(const std::string& url,
                                          std::chrono::milliseconds timeout);

}  // namespace api_client
