#include "api_client/Trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "api_client/Errors.h"
#include "api_client/SystemAuthorities.h"

namespace api_client {
namespace {

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate in it";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

void AddTrustedAuthorities(SSL_CTX* ctx, const TTrustConfig& trust) {
  AddSystemAuthorities(ctx);
  if (trust.ca_file.empty()) return;
  const std::string failure = "Cannot use the certificate authorities in " + trust.ca_file + ": ";
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(trust.ca_file.c_str(), "r"),
                                                 BIO_free);
  if (!file) throw ApiError(failure + OpenSslError());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> held(cert, X509_free);
    // The same authority twice (also in the system's store) is no fault.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
    ++added;
  }
  // The loop ends on the end of the file, which OpenSSL also reports as an error.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  if (added == 0 || ERR_peek_error() != 0) throw ApiError(failure + OpenSslError());
}

}  // namespace api_client
