// Windows only: both clients trust what Windows trusts, the "ROOT" store.
#include <windows.h>

// clang-format off
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "api_client/Trust.h"

namespace {

TEST(SystemAuthoritiesTest, EveryAuthorityOfTheRootStoreIsInTheContext) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  api_client::AddTrustedAuthorities(ctx.get(), {});
  STACK_OF(X509)* held = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx.get()));
  ASSERT_NE(held, nullptr);

  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  int listed = 0;
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(root, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) continue;
    ++listed;
    bool found = false;
    for (int i = 0; i < sk_X509_num(held) && !found; ++i) {
      found = X509_cmp(sk_X509_value(held, i), cert) == 0;
    }
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    EXPECT_TRUE(found) << name;
    X509_free(cert);
  }
  CertCloseStore(root, 0);
  sk_X509_pop_free(held, X509_free);
  EXPECT_GT(listed, 0) << "the system's store holds authorities";
}

}  // namespace
