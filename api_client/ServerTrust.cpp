#include "api_client/ServerTrust.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "api_client/Errors.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/system_dir.h"

namespace api_client {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string NameText(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i != 0) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string BareHex(const std::string& fingerprint) {
  std::string out;
  for (char c : fingerprint) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

constexpr const char* kTrustStep = "\"kivra-setup trust-server\"";

}  // namespace

TServerCertificate DescribeCertificate(X509* cert) {
  TServerCertificate out;
  Bio pem(BIO_new(BIO_s_mem()));
  if (pem && PEM_write_bio_X509(pem.get(), cert) == 1) out.Pem = BioText(pem.get());
  out.Subject = NameText(X509_get_subject_name(cert));
  out.Issuer = NameText(X509_get_issuer_name(cert));
  out.NotBefore = TimeText(X509_get0_notBefore(cert));
  out.NotAfter = TimeText(X509_get0_notAfter(cert));
  out.Fingerprint = Fingerprint(cert);
  return out;
}

TServerCertificate CertificateFromPem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                           : nullptr);
  if (!cert) throw ApiError("No certificate in the text given");
  return DescribeCertificate(cert.get());
}

bool SameFingerprint(const std::string& a, const std::string& b) {
  std::string x = BareHex(a);
  return !x.empty() && x == BareHex(b);
}

std::filesystem::path TrustedServerFile() { return platform::SystemDir() / "trusted-server.pem"; }

std::optional<TServerCertificate> LoadTrustedServer() {
  const std::filesystem::path file = TrustedServerFile();
  std::error_code missing;
  if (!std::filesystem::exists(file, missing) && !missing) return std::nullopt;
  // A certificate someone else could have put there would let that someone
  // stand in for Biostar2 at the administrator's login.
  for (const auto& place : {file.parent_path(), file}) {
    std::string why = platform::WhyNotTrusted(place);
    if (!why.empty()) {
      throw ApiError("Refusing the trusted server certificate: " + platform::PathUtf8(place) +
                     " could have been written by others: " + why);
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ApiError("Cannot read the trusted server certificate " + platform::PathUtf8(file));
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return CertificateFromPem(text.str());
  } catch (const ApiError&) {
    throw ApiError("The trusted server certificate " + platform::PathUtf8(file) +
                   " holds no certificate");
  }
}

void StoreTrustedServer(const TServerCertificate& cert) {
  const std::filesystem::path file = TrustedServerFile();
  platform::EnsurePrivateDir(file.parent_path());
  std::filesystem::path temp = file;
  temp += ".new";
  std::error_code error;
  platform::OutputFile out =
      platform::OutputFile::Open(temp, platform::OutputFile::Mode::kReplace, error);
  if (error) throw ApiError("Cannot write " + platform::PathUtf8(temp) + ": " + error.message());
  std::error_code ignored;
  if ((error = out.Write(cert.Pem))) {
    out.Close();
    std::filesystem::remove(temp, ignored);
    throw ApiError("Cannot write " + platform::PathUtf8(temp) + ": " + error.message());
  }
  if ((error = out.Sync()) || (error = out.Close()) || (error = platform::RenameOver(temp, file))) {
    std::filesystem::remove(temp, ignored);
    throw ApiError("Cannot store " + platform::PathUtf8(file) + ": " + error.message());
  }
}

bool RequireName(SSL_CTX* ctx, const std::string& host) {
  if (host.empty()) return false;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

bool TTrustCheck::Decide(bool verified, X509_STORE_CTX* store) {
  if (verified) return true;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return false;
  std::string presented = Fingerprint(leaf);
  if (pinned_ && SameFingerprint(presented, pinned_->Fingerprint)) {
    // The administrator confirmed exactly this certificate for this server.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return true;
  }
  if (!refused_) {
    refused_ = DescribeCertificate(leaf);
    error_ = X509_STORE_CTX_get_error(store);
    reason_ = error_ == X509_V_OK ? "the certificate does not name this server"
                                  : X509_verify_cert_error_string(error_);
  }
  return false;
}

namespace {

// A certificate issued by an authority that nothing here trusts, as opposed
// to one the server made for itself.
bool UnknownAuthority(int error) {
  return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

}  // namespace

std::string TTrustCheck::Explain() const {
  if (!refused_) return {};
  if (pinned_) {
    return "the server's certificate has changed: it presents SHA-256 " + refused_->Fingerprint +
           ", the trusted one is SHA-256 " + pinned_->Fingerprint +
           "; if the change is expected, run " + kTrustStep + " again";
  }
  if (UnknownAuthority(error_)) {
    // The site's own authority is the fix that lasts through the server's
    // next certificate; pinning this one is the second choice.
    std::string where = ca_file_.empty()
                            ? "name that authority's certificate (a PEM file) in "
                              "\"kivra-api-ca-file\""
                            : "add that authority's certificate to \"kivra-api-ca-file\" (" +
                                  ca_file_ + "), which does not hold it";
    return "the server's certificate is signed by an authority this machine does not trust (" +
           reason_ + "; issuer " + refused_->Issuer + "): " + where +
           "; or, to trust this server's certificate alone (SHA-256 " + refused_->Fingerprint +
           "), run " + kTrustStep;
  }
  return "the server's certificate is not trusted (" + reason_ + "): SHA-256 " +
         refused_->Fingerprint + "; to trust it, run " + kTrustStep;
}

std::string CertificateDateProblem(const TServerCertificate& cert, std::time_t now) {
  Bio bio(BIO_new_mem_buf(cert.Pem.data(), static_cast<int>(cert.Pem.size())));
  std::unique_ptr<X509, X509Free> x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                        : nullptr);
  if (!x) return {};
  if (X509_cmp_time(X509_get0_notAfter(x.get()), &now) < 0) return "expired on " + cert.NotAfter;
  if (X509_cmp_time(X509_get0_notBefore(x.get()), &now) > 0) {
    return "not valid before " + cert.NotBefore;
  }
  return {};
}

namespace {

struct Fetch {
  std::optional<TServerCertificate> seen;
};

int RecordAndVerify(X509_STORE_CTX* store, void* arg) {
  auto* fetch = static_cast<Fetch*>(arg);
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) fetch->seen = DescribeCertificate(leaf);
  // The system's verdict stands: an untrusted server gets no further than this.
  return X509_verify_cert(store);
}

CURLcode OnFetchContext(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &RecordAndVerify, arg);
  return CURLE_OK;
}

}  // namespace

TServerCertificate FetchServerCertificate(const std::string& url,
                                          std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw ApiError("Cannot create the HTTP client");
  CURL* h = handle.get();
  Fetch fetch;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnFetchContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &fetch);
  CURLcode rc = curl_easy_perform(h);
  if (fetch.seen) return *fetch.seen;
  throw ApiError(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
}

}  // namespace api_client
