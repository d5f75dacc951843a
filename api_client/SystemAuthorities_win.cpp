#include "api_client/SystemAuthorities.h"

// Before OpenSSL, whose headers undo the names wincrypt.h takes from it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace api_client {

void AddSystemAuthorities(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(system, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) {
      // One entry OpenSSL cannot read takes nothing from the others.
      ERR_clear_error();
      continue;
    }
    // Already there (from a file or twice in the store) is no fault.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
    X509_free(cert);
  }
  CertCloseStore(system, 0);
}

}  // namespace api_client
