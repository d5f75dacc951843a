// A Biostar2 behind a certificate of its own: refused with its fingerprint,
// trusted through "kivra-setup trust-server", then refused again when the
// certificate changes, over REST and the event stream alike.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "api_client/ServerTrust.h"
#include "api_client/WebSocketClient.h"
#include "biostar_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace {

using namespace std::chrono_literals;
using api_client::ApiError;
using api_client::TDM_KivraAPI;
using api_client::TResponse;

// Gives the text of the ApiError a login throws, or "" when none is thrown, so the tests read ""
// as a login that went through. Other exception types pass through and fail the test.
std::string LoginError(TDM_KivraAPI& api, const std::string& url) {
  TResponse r;
  try {
    api.Login(r, url, "admin", "admin");
  } catch (const ApiError& e) {
    return e.what();
  }
  return "";
}

// Each test gets a TLS front with a self-made certificate before a simulated Biostar2, and a
// client that reaches the simulator through it. What kivra-setup trusts runs in a separate
// process, so it reaches api_ through what was stored and not through shared memory.
class ServerTrustTest : public ::testing::Test {
 protected:
  ServerTrustTest() {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    api_.SetTimeouts(5s, 10s);
    // Self-made as Biostar2 makes it: a name that is not the address it is reached by.
    first_ = kivra_test::MakeCertificate(dir_, "first", "/CN=biostar2-server", "DNS:biostar2");
    // Same subject and alternative name as the first, so a swap between the two must be noticed by
    // the fingerprint and not by the name.
    second_ = kivra_test::MakeCertificate(dir_, "second", "/CN=biostar2-server", "DNS:biostar2");
    // Started here and not as a plain member, because the certificate files it serves have to
    // exist first.
    front_.emplace(dir_, "first", sim_.port());
    // Comes after the front is up, since url() needs its port. kivra-setup is given no address on
    // its command line and takes it from this setting.
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", url());
  }

  // Needs front_ to hold a value: calling it between a reset and the next emplace would
  // dereference an empty optional.
  std::string url() const { return "https://127.0.0.1:" + front_->port_text() + "/api/"; }

  // Runs the real kivra-setup binary with nothing on its standard input, so a confirmation cannot
  // be typed. The args follow "trust-server", for example {"--fingerprint", "00"}.
  kivra_test::RunResult TrustServer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kivra_test::BinPath("kivra-setup"), "trust-server"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivra_test::RunWithInput(argv, "");
  }

  // Members are built from the top and destroyed from the bottom: the system directory is in place
  // before the constructor body writes settings, and the client goes before the front, and the
  // front before the simulator it forwards to.
  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir dir_;
  kivra_test::BiostarSim sim_;
  // Paths of the PEM files, as the fingerprint and reading helpers take them.
  std::string first_, second_;
  // Optional so that a test can take the front down and put up another with a different
  // certificate on the same port.
  std::optional<kivra_test::TlsFront> front_;
  TDM_KivraAPI api_;
};

// One long test because each stage starts from what the one before left: nothing trusted, a failed
// attempt that stores nothing, the pin stored, then a server that no longer matches the pin.
TEST_F(ServerTrustTest, RefusedWithItsFingerprintTrustedInOneStepAndRefusedWhenItChanges) {
  const std::string first = kivra_test::OpensslFingerprint(first_);
  const std::string second = kivra_test::OpensslFingerprint(second_);
  // With equal fingerprints, the wrong-fingerprint stage and the changed-certificate stage would
  // prove nothing.
  ASSERT_NE(first, second);

  std::string refused = LoginError(api_, url());
  EXPECT_NE(refused.find("SHA-256 " + first), std::string::npos) << refused;
  EXPECT_NE(refused.find("kivra-setup trust-server"), std::string::npos) << refused;
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(api_.UntrustedCertificate().has_value());
  EXPECT_EQ(api_.UntrustedCertificate()->Fingerprint, first);
  EXPECT_TRUE(sim_.Requests().empty()) << "nothing crossed an untrusted connection";

  // A wrong fingerprint, or no confirmation, stores nothing.
  auto wrong = TrustServer({"--fingerprint", second});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.output;
  // The mismatch output has to show the fingerprint the server really presents, not just the one
  // that was typed.
  EXPECT_NE(wrong.output.find(first), std::string::npos) << wrong.output;
  auto unconfirmed = TrustServer({});
  EXPECT_EQ(unconfirmed.exit_code, 1) << unconfirmed.output;
  EXPECT_FALSE(std::filesystem::exists(api_client::TrustedServerFile()));
  EXPECT_NE(LoginError(api_, url()), "");

  // Letter case and colons of the fingerprint do not matter.
  std::string typed;
  for (char c : first) {
    // "AB:CD:01" becomes "abcd01". The cast matters because std::tolower is undefined for a
    // negative char.
    if (c != ':') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto trusted = TrustServer({"--fingerprint", typed});
  ASSERT_EQ(trusted.exit_code, 0) << trusted.output;
  for (const char* shown : {"Subject:  CN=biostar2-server", "Issuer:   CN=biostar2-server",
                            "Valid:    from ", " UTC to ", "SHA-256:  "}) {
    EXPECT_NE(trusted.output.find(shown), std::string::npos) << shown << "\n" << trusted.output;
  }
  EXPECT_NE(trusted.output.find(first), std::string::npos);

  // REST and the stream connect from the next login on.
  EXPECT_EQ(LoginError(api_, url()), "");
  // A login that succeeds also clears the certificate remembered from the earlier refusals.
  EXPECT_FALSE(api_.UntrustedCertificate().has_value());
  TResponse r;
  api_client::TUser user;
  api_.getUser(r, user, "1");
  // Exactly two, because the refused logins above left no request in the simulator.
  EXPECT_EQ(sim_.Requests().size(), 2u) << "login and the user, through the front";
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> events;
  // Runs each task at once on the thread that hands it over, which need not be the test's; hence
  // the mutex around events.
  api_.SetEventDispatcher([](std::function<void()> task) { task(); });
  api_.EventsActivate(true, "127.0.0.1", front_->port_text(),
                      [&](std::unique_ptr<api_client::JsonValue> jv) {
                        std::lock_guard lock(mutex);
                        // A null value is recorded as "", so it ends the wait and then fails the
                        // comparison below instead of crashing here.
                        events.push_back(jv ? jv->FindValue("Event.hint")->Text() : "");
                        arrived.notify_all();
                      });
  sim_.InjectEvent(R"({"event_type_id":{"code":"4865"},"hint":"over wss"})");
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so an event that arrived before this line is not
    // lost. A timeout stops the test before events[0] is read from an empty vector.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0], "over wss");
  }
  // The callback holds mutex, arrived and events by reference, so the stream is stopped while
  // these locals still exist.
  api_.EventsDeactivate();

  // The same address later presents another certificate.
  const int port = front_->port();
  front_.reset();
  front_.emplace(dir_, "second", sim_.port(), port);
  refused = LoginError(api_, url());
  EXPECT_NE(refused.find("has changed"), std::string::npos) << refused;
  EXPECT_NE(refused.find("presents SHA-256 " + second), std::string::npos) << refused;
  EXPECT_NE(refused.find("trusted one is SHA-256 " + first), std::string::npos) << refused;

  // The stream is tried with a client of its own, given the stored pin directly, so its refusal
  // does not depend on the REST login having failed first.
  api_client::TWebSocketEvents stream;
  stream.Trust = std::make_shared<api_client::TTrustCheck>(api_client::LoadTrustedServer());
  api_client::TKivraWebSocketClient client;
  auto result = client.Connect("wss://127.0.0.1:" + std::to_string(port) + "/wsapi", 5s, stream);
  EXPECT_NE(result.StatusCode, 0);
  EXPECT_NE(result.Description.find("presents SHA-256 " + second), std::string::npos)
      << result.Description;
  EXPECT_NE(result.Description.find("trusted one is SHA-256 " + first), std::string::npos)
      << result.Description;
}

TEST_F(ServerTrustTest, ConfirmedAtATerminal) {
  // script(1) gives the command a terminal of its own and types the answer into it.
  auto at_terminal = [](const std::string& answer) {
    // With -e, script returns the exit code of the command it ran; without it the exit codes
    // checked below would be script's own. The typescript goes to /dev/null.
    return kivra_test::RunWithInput(
        {"/usr/bin/script", "-qec", kivra_test::BinPath("kivra-setup") + " trust-server",
         "/dev/null"},
        answer + "\n");
  };
  auto declined = at_terminal("no");
  EXPECT_EQ(declined.exit_code, 1) << declined.output;
  EXPECT_NE(declined.output.find("Type yes to confirm"), std::string::npos) << declined.output;
  EXPECT_FALSE(std::filesystem::exists(api_client::TrustedServerFile()));

  auto confirmed = at_terminal("yes");
  ASSERT_EQ(confirmed.exit_code, 0) << confirmed.output;
  ASSERT_TRUE(std::filesystem::exists(api_client::TrustedServerFile()));
  // The assertion above guards this dereference. The stored pin must be the certificate the front
  // serves, as openssl itself computes its fingerprint.
  EXPECT_EQ(api_client::LoadTrustedServer()->Fingerprint, kivra_test::OpensslFingerprint(first_));
  EXPECT_EQ(LoginError(api_, url()), "");
}

TEST_F(ServerTrustTest, AnAddressThatIsNotHttpsIsRefusedBeforeAnyConnection) {
  // Replaces the front's https address from the constructor with the simulator's own, which is not
  // https.
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim_.url());
  auto refused = TrustServer({"--fingerprint", "00"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("needs an https address"), std::string::npos) << refused.output;
}

// A certificate signed by a certificate authority of the test's own, which the
// store below trusts as the system's store trusts real ones.
struct SignedCertificate {
  // Paths of PEM files inside the directory given to MakeSigned.
  std::string ca, leaf;
};

SignedCertificate MakeSigned(const kivra_test::TempDir& dir, const std::string& name,
                             const std::string& alt_name) {
  const std::string d = dir.str() + "/";
  // The authority is made once for each directory, so certificates made in the same one share it
  // and a single trusted root covers them.
  if (!std::filesystem::exists(d + "ca.pem")) {
    kivra_test::MakeCertificate(dir, "ca", "/CN=Test CA", "");
  }
  // Throws with openssl's output, so a failed step ends the test there and not later on a missing
  // file.
  auto step = [](const std::vector<std::string>& argv) {
    auto r = kivra_test::Run(argv);
    if (r.exit_code != 0) throw std::runtime_error(r.output);
  };
  step({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + name + ".key",
        "-out", d + name + ".csr", "-subj", "/CN=" + name});
  // openssl x509 -req does not carry extensions over from the request by default, so the
  // alternative name is supplied at signing through this file.
  kivra_test::WriteFile(dir.path() / (name + ".ext"), "subjectAltName=" + alt_name + "\n");
  step({"/usr/bin/openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem", "-CAkey",
        d + "ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + name + ".ext", "-out",
        d + name + ".pem"});
  return {d + "ca.pem", d + name + ".pem"};
}

// Returns null when the file cannot be opened or holds no PEM certificate. The caller owns the
// result and frees it with X509_free.
X509* ReadCertificate(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

// What REST does for a connection while a certificate is pinned: OpenSSL checks
// the chain and the name, and only the pinned certificate may overrule it.
struct Verdict {
  bool accepted;
  std::string explained;
};

Verdict Verify(const SignedCertificate& cert, const std::string& host,
               std::optional<api_client::TServerCertificate> pinned) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509* ca = ReadCertificate(cert.ca);
  X509* leaf = ReadCertificate(cert.leaf);
  // Borrowed from ctx and freed with it. Adding ca takes a reference of the store's own, so ca is
  // still freed separately below.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_add_cert(store, ca);
  EXPECT_TRUE(api_client::RequireName(ctx, host));
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, store, leaf, nullptr);
  // RequireName set the host on the context, while the check was set up from the store alone.
  // Without this copy the name would not be checked and every chain from the authority would pass.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), SSL_CTX_get0_param(ctx));
  api_client::TTrustCheck trust(std::move(pinned));
  // Braced initializers run from left to right, so Decide has seen the outcome before Explain
  // describes it.
  Verdict verdict{trust.Decide(X509_verify_cert(check) == 1, check), trust.Explain()};
  if (verdict.accepted) {
    // Overruling a failure must also reset the recorded error, because OpenSSL keeps that code
    // apart from the yes or no answer and callers can read it later.
    EXPECT_EQ(X509_STORE_CTX_get_error(check), X509_V_OK);
  }
  X509_STORE_CTX_free(check);
  X509_free(leaf);
  X509_free(ca);
  SSL_CTX_free(ctx);
  return verdict;
}

TEST(TrustCheckTest, TheSystemsVerdictStandsUnlessTheServerIsThePinnedOne) {
  kivra_test::TempDir dir;
  const SignedCertificate by_ip = MakeSigned(dir, "by-ip", "IP:127.0.0.1");
  const SignedCertificate by_name = MakeSigned(dir, "by-name", "DNS:biostar2");
  // Self-made and unrelated to the authority: a pin that matches neither signed certificate.
  const std::string other = kivra_test::MakeCertificate(dir, "other", "/CN=other", "");
  auto pem = [](const std::string& file) {
    return api_client::CertificateFromPem(kivra_test::ReadFile(file));
  };

  EXPECT_TRUE(Verify(by_ip, "127.0.0.1", std::nullopt).accepted);
  EXPECT_TRUE(Verify(by_ip, "127.0.0.1", pem(other)).accepted) << "the system's store as well";
  EXPECT_TRUE(Verify(by_name, "biostar2", pem(other)).accepted);

  // A trusted chain for another name is still refused while another certificate is pinned.
  const Verdict wrong_name = Verify(by_name, "127.0.0.1", pem(other));
  // A valid chain does not make up for the wrong name, and a pin for some other certificate does
  // not help either. With a pin the text speaks of a change; without one, below, it gives
  // OpenSSL's own reason.
  EXPECT_FALSE(wrong_name.accepted);
  EXPECT_NE(wrong_name.explained.find("has changed"), std::string::npos) << wrong_name.explained;
  const Verdict unpinned = Verify(by_name, "127.0.0.1", std::nullopt);
  EXPECT_FALSE(unpinned.accepted);
  EXPECT_NE(unpinned.explained.find("IP address mismatch"), std::string::npos)
      << unpinned.explained;

  // The pinned certificate itself is accepted whatever its name.
  EXPECT_TRUE(Verify(by_name, "127.0.0.1", pem(by_name.leaf)).accepted);
}

// How a refusal tells the administrator what to do, by why the certificate
// was refused and by what the site has configured.
struct ExplainCase {
  const char* name;
  bool signed_by_authority;  // else the server made it for itself
  const char* ca_file;       // "kivra-api-ca-file"
  // Every text in says must occur in the explanation, and no text in never may.
  std::vector<std::string> says;
  std::vector<std::string> never;

  // GoogleTest finds this by its name and prints the case with it instead of dumping the struct's
  // bytes.
  friend void PrintTo(const ExplainCase& c, std::ostream* os) { *os << c.name; }
};

class TrustExplainTest : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(TrustExplainTest, NamesTheAuthorityFileBeforeThePin) {
  const ExplainCase& c = GetParam();
  kivra_test::TempDir dir;
  const std::string leaf = c.signed_by_authority ? MakeSigned(dir, "server", "IP:127.0.0.1").leaf
                                                 : kivra_test::MakeCertificate(dir, "server");
  // An empty store: the authority is one this machine does not trust.
  X509_STORE* store = X509_STORE_new();
  X509* cert = ReadCertificate(leaf);
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, store, cert, nullptr);
  api_client::TTrustCheck trust(std::nullopt, c.ca_file);
  EXPECT_FALSE(trust.Decide(X509_verify_cert(check) == 1, check));
  // Taken while the check and the certificate still exist; it is a string of its own, so they can
  // be freed before the comparisons.
  const std::string explained = trust.Explain();
  X509_STORE_CTX_free(check);
  X509_free(cert);
  X509_STORE_free(store);
  const std::string fingerprint = kivra_test::OpensslFingerprint(leaf);
  EXPECT_NE(explained.find(fingerprint), std::string::npos) << explained;
  for (const auto& text : c.says) EXPECT_NE(explained.find(text), std::string::npos) << explained;
  for (const auto& text : c.never) EXPECT_EQ(explained.find(text), std::string::npos) << explained;
  // A self-made certificate has no authority file to put first; its case instead forbids any
  // mention of one.
  if (c.signed_by_authority) {
    EXPECT_LT(explained.find("kivra-api-ca-file"), explained.find("trust-server")) << explained;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustExplainTest,
    ::testing::Values(
        ExplainCase{"SelfMadeIsPinned",
                    false,
                    "",
                    {"self-signed certificate", "; to trust it, run \"kivra-setup trust-server\""},
                    {"kivra-api-ca-file"}},
        ExplainCase{"UnknownAuthorityNamesTheFileToSet",
                    true,
                    "",
                    {"signed by an authority this machine does not trust", "issuer CN=Test CA",
                     "in \"kivra-api-ca-file\"", "run \"kivra-setup trust-server\""},
                    {}},
        ExplainCase{
            "UnknownAuthorityNamesTheFileThatLacksIt",
            true,
            "/etc/site/ca.pem",
            {"add that authority's certificate to \"kivra-api-ca-file\" (/etc/site/ca.pem)"},
            {}}),
    [](const auto& p) { return std::string(p.param.name); });

struct DatesCase {
  const char* name;
  // Offsets from now: -48h to -1h is a certificate that ran out an hour ago.
  std::chrono::seconds from, to;
  const char* problem;  // the start of CertificateDateProblem's text; empty: none

  friend void PrintTo(const DatesCase& c, std::ostream* os) { *os << c.name; }
};

class CertificateDatesTest : public ::testing::TestWithParam<DatesCase> {};

TEST_P(CertificateDatesTest, APinnedCertificateOutsideItsDatesIsNamed) {
  const DatesCase& c = GetParam();
  kivra_test::TempDir dir;
  const auto cert = api_client::CertificateFromPem(
      kivra_test::ReadFile(kivra_test::MakeCertificateValidFor(dir, "pin", c.from, c.to)));
  // The current time is passed in, so the result depends on the offsets the certificate was made
  // with.
  const std::string problem = api_client::CertificateDateProblem(cert, std::time(nullptr));
  if (std::string(c.problem).empty()) {
    EXPECT_EQ(problem, "");
  } else {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    // The text must name the date that was crossed: the end for an expired certificate, the start
    // for one not yet valid.
    EXPECT_NE(
        problem.find(std::string(c.problem) == "expired on " ? cert.NotAfter : cert.NotBefore),
        std::string::npos)
        << problem;
  }
}

// Each limit lies at least an hour from now, so a slow run cannot cross one between making the
// certificate and checking it.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateDatesTest,
                         ::testing::Values(DatesCase{"Valid", -1h, 24h, ""},
                                           DatesCase{"Expired", -48h, -1h, "expired on "},
                                           DatesCase{"NotYetValid", 1h, 48h, "not valid before "}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FingerprintTest, ComparesWithoutCaseColonsOrBlanks) {
  EXPECT_TRUE(api_client::SameFingerprint("AB:CD:01", "abcd01"));
  EXPECT_TRUE(api_client::SameFingerprint("ab cd 01", "AB:CD:01"));
  EXPECT_FALSE(api_client::SameFingerprint("AB:CD:01", "AB:CD:02"));
  // Nothing equals nothing here on purpose: a missing fingerprint must not match another missing
  // one. ":" is left empty once its colon is dropped, so it counts the same.
  EXPECT_FALSE(api_client::SameFingerprint("", ""));
  EXPECT_FALSE(api_client::SameFingerprint(":", ""));
}

}  // namespace
