// What one TLS context trusts once the clients' callback has set it up: the
// site's authorities from "kivra-api-ca-file" and, on Windows, the system's
// "ROOT" store. No connection is made, so this runs under Wine as well.
#include "api_client/Trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "api_client/Errors.h"

namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for `name`, signed by `issuer_key` in the name of `issuer` (itself when null).
Cert NewCert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
             bool authority) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509_set_pubkey(cert.get(), key);
  if (authority) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Whether `leaf` verifies against what `ctx` trusts.
bool Verifies(SSL_CTX* ctx, X509* leaf) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx), leaf, nullptr);
  return X509_verify_cert(check.get()) == 1;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("kivra-trust-" + std::to_string(random()));
    fs::create_directories(dir_);
    ca_ = NewCert("Site authority", ca_key_.get(), nullptr, nullptr, true);
    leaf_ = NewCert("biostar.site.example", leaf_key_.get(), ca_.get(), ca_key_.get(), false);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Put(const std::string& name, const std::string& text) {
    fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  Context NewContext() { return Context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free); }

  fs::path dir_;
  Key ca_key_ = NewKey();
  Key leaf_key_ = NewKey();
  Cert ca_{nullptr, X509_free};
  Cert leaf_{nullptr, X509_free};
};

TEST_F(TrustTest, TheSitesAuthorityFileMakesItsServersTrusted) {
  Context plain = NewContext();
  api_client::AddTrustedAuthorities(plain.get(), {});
  EXPECT_FALSE(Verifies(plain.get(), leaf_.get())) << "nobody else knows the site's authority";

  Key other_key = NewKey();
  Cert other = NewCert("Another authority", other_key.get(), nullptr, nullptr, true);
  // Two authorities in one file: the one that signed the server may come second.
  Context site = NewContext();
  api_client::AddTrustedAuthorities(site.get(), {Put("ca.pem", Pem(other.get()) + Pem(ca_.get()))});
  EXPECT_TRUE(Verifies(site.get(), leaf_.get()));
}

TEST_F(TrustTest, AnAuthorityFileThatCannotBeUsedIsNamed) {
  const std::string files[] = {(dir_ / "missing.pem").string(), Put("empty.pem", ""),
                               Put("text.pem", "not a certificate\n")};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    Context ctx = NewContext();
    try {
      api_client::AddTrustedAuthorities(ctx.get(), {file});
      ADD_FAILURE() << "accepted";
    } catch (const api_client::ApiError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }
}

}  // namespace
