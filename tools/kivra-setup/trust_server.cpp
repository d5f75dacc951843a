// trust-server: a Biostar2 server that presents a certificate of its own, which
// no machine trusts, becomes trusted in one step: the administrator is shown
// the certificate and confirms it (or names its fingerprint), and it is kept
// as the site's trusted certificate. The service and the settings program read
// it at their next login.
#include <curl/curl.h>

#include <chrono>
#include <iostream>

#include "api_client/ServerTrust.h"
#include "command.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace kivra_setup {
namespace {

void Show(const api_client::TServerCertificate& cert) {
  std::cout << "  Subject:  " << cert.Subject << "\n"
            << "  Issuer:   " << cert.Issuer << "\n"
            << "  Valid:    from " << cert.NotBefore << " to " << cert.NotAfter << "\n"
            << "  SHA-256:  " << cert.Fingerprint << "\n";
}

bool ConfirmedAtTerminal(const std::string& url) {
  std::cout << "\nTrust this certificate for Biostar2 at " << url
            << "? Type yes to confirm: " << std::flush;
  std::string answer;
  if (!platform::ReadLine(answer)) return false;
  answer = platform::AsciiLower(answer);
  return answer == "yes" || answer == "y";
}

int TrustServer(const Arguments& given) {
  Arguments args = given;
  std::optional<std::string> fingerprint = TakeOption(args, "--fingerprint");
  if (!args.empty()) throw Refusal("\"" + args.front() + "\" is not an option of trust-server");
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  std::string url;
  {
    auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, false);
    url = reg->ReadString("kivra-api-url");
  }
  if (platform::AsciiLower(url).rfind("https://", 0) != 0) {
    throw Refusal("\"kivra-api-url\" is " +
                  (url.empty() ? std::string("empty") : "\"" + url + "\"") +
                  ": trust-server needs an https address");
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  api_client::TServerCertificate cert =
      api_client::FetchServerCertificate(url, std::chrono::seconds(10));
  std::cout << "Biostar2 at " << url << " presents this certificate:\n";
  Show(cert);

  std::optional<api_client::TServerCertificate> stored = api_client::LoadTrustedServer();
  if (stored && api_client::SameFingerprint(stored->Fingerprint, cert.Fingerprint)) {
    std::cout << "\nIt is already the site's trusted certificate (" +
                     platform::PathUtf8(api_client::TrustedServerFile()) + "); nothing changed.\n";
    return 0;
  }
  if (stored) {
    std::cout << "\nIt replaces the trusted certificate SHA-256 " << stored->Fingerprint << ".\n";
  }
  if (fingerprint) {
    if (!api_client::SameFingerprint(*fingerprint, cert.Fingerprint)) {
      std::cerr << "ERROR: the server presents SHA-256 " << cert.Fingerprint << ", not the "
                << *fingerprint << " given; nothing stored\n";
      return 1;
    }
  } else if (!platform::StdinIsTerminal()) {
    throw Refusal(
        "confirm the certificate at a terminal, or name it with --fingerprint; nothing stored");
  } else if (!ConfirmedAtTerminal(url)) {
    std::cout << "Not confirmed; nothing stored.\n";
    return 1;
  }
  api_client::StoreTrustedServer(cert);
  std::cout << "Stored as the site's trusted certificate: "
            << platform::PathUtf8(api_client::TrustedServerFile())
            << "\nThe service and the settings program trust it from their next login.\n";
  return 0;
}

const Registration registration{
    {"trust-server", "[--fingerprint SHA256]",
     "trust the certificate the configured Biostar2 server presents",
     "Connects to \"kivra-api-url\" (https), shows the certificate the server presents\n"
     "(subject, issuer, validity, SHA-256 fingerprint) and, once confirmed at the terminal,\n"
     "or when --fingerprint names the same fingerprint (colons and letter case do not\n"
     "matter), stores it as the site's trusted certificate in the machine state folder.\n"
     "From their next login the service and the settings program accept exactly that\n"
     "certificate from Biostar2, besides what the system trusts. A server whose certificate\n"
     "changes later is refused with both fingerprints named, until it is trusted again.\n",
     TrustServer}};

}  // namespace
}  // namespace kivra_setup
