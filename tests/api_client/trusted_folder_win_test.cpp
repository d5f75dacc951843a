// Windows only: the trusted server certificate is read only from a machine
// state folder that nobody but SYSTEM, Administrators and the program itself
// could have written; a planted one is refused with the reason.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api_client/Errors.h"
#include "api_client/ServerTrust.h"

namespace {

namespace fs = std::filesystem;

api_client::TServerCertificate SelfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("biostar.site"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return api_client::DescribeCertificate(cert.get());
}

class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = fs::temp_directory_path() /
             (L"kivra-trust-" + std::to_wstring(GetCurrentProcessId()) + L"-\u00d8");
    fs::remove_all(state_);
    _wputenv_s(L"KIVRA_SYSTEM_DIR", state_.c_str());
  }
  void TearDown() override {
    _wputenv_s(L"KIVRA_SYSTEM_DIR", L"");
    fs::remove_all(state_);
  }
  fs::path state_;
};

TEST_F(TrustedFolderTest, ACertificateInAFolderEveryUserMayWriteIsRefused) {
  const auto stored = SelfSigned();
  api_client::StoreTrustedServer(stored);
  ASSERT_EQ(api_client::LoadTrustedServer()->Fingerprint, stored.Fingerprint);

  // As a user would leave it who made the folder first: everyone may write
  // (under Wine the mode o+w, which it shows as Everyone's entry).
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(open, &present, &dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(state_.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            ERROR_SUCCESS);
  LocalFree(open);
  try {
    api_client::LoadTrustedServer();
    ADD_FAILURE() << "a certificate others could have planted was read";
  } catch (const api_client::ApiError& e) {
    const std::string why = e.what();
    EXPECT_NE(why.find("Refusing the trusted server certificate"), std::string::npos) << why;
    EXPECT_NE(why.find("kivra-trust-"), std::string::npos) << why;
    EXPECT_NE(why.find("Everyone"), std::string::npos) << why;
  }
}

}  // namespace
