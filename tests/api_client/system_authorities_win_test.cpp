// Windows only: both clients trust what Windows trusts, the "ROOT" store.
#include <windows.h>

// clang-format off
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "api_client/SystemAuthorities.h"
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

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `name` signed by `issuer_key` in `issuer`'s name (itself when null).
Cert Issue(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509_set_pubkey(cert.get(), key);
  if (issuer == nullptr) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::vector<unsigned char> Der(X509* cert) {
  std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

bool Holds(SSL_CTX* ctx, X509* cert) {
  STACK_OF(X509)* held = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx));
  bool found = false;
  for (int i = 0; i < sk_X509_num(held) && !found; ++i) {
    found = X509_cmp(sk_X509_value(held, i), cert) == 0;
  }
  sk_X509_pop_free(held, X509_free);
  return found;
}

// OpenSSL's verdict and then the Windows chain engine's, for `leaf` against
// what `ctx` holds, as a server's certificate.
struct Outcome {
  bool openssl = false;
  int error = 0;
  bool system = false;
};
Outcome Verify(SSL_CTX* ctx, X509* leaf) {
  X509_STORE_CTX* store = X509_STORE_CTX_new();
  X509_STORE_CTX_init(store, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
  X509_STORE_CTX_set_purpose(store, X509_PURPOSE_SSL_SERVER);
  Outcome outcome;
  outcome.openssl = X509_verify_cert(store) == 1;
  outcome.error = X509_STORE_CTX_get_error(store);
  if (!outcome.openssl) outcome.system = api_client::VerifyWithSystemChain(store);
  X509_STORE_CTX_free(store);
  return outcome;
}

// Windows fetches a missing root on demand, into its store, after the
// context was filled: a chain OpenSSL cannot finish is asked of Windows'
// chain engine, whose root then joins the context.
TEST(SystemAuthoritiesTest, ARootWindowsHoldsOnlyNowIsFoundByItsChainEngine) {
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert ca = Issue("Kivra test root fetched later", ca_key.get(), nullptr, nullptr);
  Key leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert leaf = Issue("biostar.test", leaf_key.get(), ca.get(), ca_key.get());
  Key stranger_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert stranger = Issue("Kivra test root nobody holds", stranger_key.get(), nullptr, nullptr);
  Cert other_leaf = Issue("other.test", leaf_key.get(), stranger.get(), stranger_key.get());

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  api_client::AddTrustedAuthorities(ctx.get(), {});
  ASSERT_FALSE(Holds(ctx.get(), ca.get()));

  const auto der = Der(ca.get());
  PCCERT_CONTEXT added = nullptr;
  // Where Windows keeps the roots it fetched: the computer's store.
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added));

  // A chain Windows does not trust either stays refused, and adds nothing.
  const Outcome refused = Verify(ctx.get(), other_leaf.get());
  EXPECT_FALSE(refused.openssl);
  EXPECT_EQ(refused.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_FALSE(refused.system);
  EXPECT_FALSE(Holds(ctx.get(), stranger.get()));

  HCERTSTORE reopened =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  PCCERT_CONTEXT kept = CertFindCertificateInStore(reopened, X509_ASN_ENCODING, 0,
                                                   CERT_FIND_EXISTING, added, nullptr);
  if (kept != nullptr) CertFreeCertificateContext(kept);
  CertCloseStore(reopened, 0);
  if (kept == nullptr) {
    CertDeleteCertificateFromStore(added);
    CertCloseStore(root, 0);
    GTEST_SKIP() << "this system's root store keeps no root added after it was first read "
                    "(Wine's: its roots come from the host's, once per process)";
  }

  const Outcome fetched = Verify(ctx.get(), leaf.get());
  EXPECT_FALSE(fetched.openssl);
  EXPECT_EQ(fetched.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_TRUE(fetched.system);
  EXPECT_TRUE(Holds(ctx.get(), ca.get())) << "the root Windows found joins the context";
  EXPECT_TRUE(Verify(ctx.get(), leaf.get()).openssl) << "and serves the next connection";

  CertDeleteCertificateFromStore(added);
  CertCloseStore(root, 0);
}

}  // namespace
