#include "api_client/SystemAuthorities.h"

// Before OpenSSL, whose headers undo the names wincrypt.h takes from it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <vector>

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

namespace {

// A certificate's DER form, for the Windows side.
std::vector<unsigned char> Der(X509* cert) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

// The root of the chain Windows builds and trusts for `leaf` (with the
// server's other certificates as `untrusted`) for a server's authentication;
// null when it builds none it trusts.
X509* SystemChainRoot(X509* leaf, STACK_OF(X509) * untrusted) {
  std::vector<unsigned char> leaf_der = Der(leaf);
  if (leaf_der.empty()) return nullptr;
  PCCERT_CONTEXT end = CertCreateCertificateContext(X509_ASN_ENCODING, leaf_der.data(),
                                                    static_cast<DWORD>(leaf_der.size()));
  if (end == nullptr) return nullptr;
  HCERTSTORE others = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (int i = 0; others != nullptr && i < sk_X509_num(untrusted); ++i) {
    std::vector<unsigned char> der = Der(sk_X509_value(untrusted, i));
    if (der.empty()) continue;
    CertAddEncodedCertificateToStore(others, X509_ASN_ENCODING, der.data(),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                     nullptr);
  }
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  X509* root = nullptr;
  // The system's own engine, which may fetch a missing root as it builds.
  if (CertGetCertificateChain(nullptr, end, nullptr, others, &para, 0, nullptr, &chain) &&
      chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR && chain->cChain > 0 &&
      chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const unsigned char* der = top->pbCertEncoded;
    root = d2i_X509(nullptr, &der, static_cast<long>(top->cbCertEncoded));
  }
  if (chain != nullptr) CertFreeCertificateChain(chain);
  if (others != nullptr) CertCloseStore(others, 0);
  CertFreeCertificateContext(end);
  return root;
}

}  // namespace

bool VerifyWithSystemChain(X509_STORE_CTX* store) {
  const int error = X509_STORE_CTX_get_error(store);
  // Only a chain whose authority is missing: a wrong name, a date or a
  // revoked certificate is no question for another chain engine.
  if (error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
      error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT &&
      error != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
    return false;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store);
  if (leaf == nullptr) return false;
  X509* root = SystemChainRoot(leaf, untrusted);
  if (root == nullptr) return false;
  X509_STORE* roots = X509_STORE_CTX_get0_store(store);
  // The next connections find it there (and Windows keeps it in its store).
  if (X509_STORE_add_cert(roots, root) != 1) ERR_clear_error();
  X509_free(root);
  // A verification context serves one verification: the same again in a new one.
  X509_STORE_CTX* again = X509_STORE_CTX_new();
  bool verified = again != nullptr && X509_STORE_CTX_init(again, roots, leaf, untrusted) == 1 &&
                  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again),
                                         X509_STORE_CTX_get0_param(store)) == 1 &&
                  X509_verify_cert(again) == 1;
  X509_STORE_CTX_free(again);
  if (verified) X509_STORE_CTX_set_error(store, X509_V_OK);
  ERR_clear_error();
  return verified;
}

}  // namespace api_client
