#include "service/BiostarFailure.h"

#include "platform/text.h"

namespace service {

namespace {

bool Has(const std::string& lower, const char* part) {
  return lower.find(part) != std::string::npos;
}

}  // namespace

TBiostarFailure ClassifyBiostarFailure(const std::string& message) {
  const std::string lower = platform::AsciiLower(message);
  using K = TBiostarFailureKind;
  auto with = [&message](K kind, const std::string& what) {
    return TBiostarFailure{kind, what + " (" + message + ")"};
  };
  if (message == "Invalid Login") {
    return {K::Refused, "Biostar2 refused the login (wrong user or password)"};
  }
  if (Has(lower, "could not resolve")) return with(K::Unresolved, "the host name is unknown");
  if (Has(lower, "couldn't connect") || Has(lower, "connection refused")) {
    return with(K::NothingListening, "nothing listens at that address and port");
  }
  if (Has(lower, "timed out") || Has(lower, "timeout")) {
    return with(K::Timeout, "no answer in time");
  }
  // A TLS client that meets a plain HTTP server reads a record it cannot parse.
  if (Has(lower, "wrong version number") || Has(lower, "packet length too long")) {
    return with(K::WrongProtocol, "the server does not speak TLS: is the address http://?");
  }
  if (Has(lower, "ssl") || Has(lower, "tls") || Has(lower, "certificate")) {
    return with(K::Tls, "the TLS connection failed (certificate not trusted?)");
  }
  if (Has(lower, "http/0.9") || Has(lower, "empty reply")) {
    return with(K::WrongProtocol, "the server does not speak plain HTTP: is the address https://?");
  }
  if (lower.rfind("invalid json:", 0) == 0 || Has(lower, "not a json object") ||
      lower == "httpprotocolerror:404") {
    return with(K::WrongProtocol, "no Biostar2 API answers at that address");
  }
  return {K::Other, message};
}

bool IsUnreachable(TBiostarFailureKind kind) {
  switch (kind) {
    case TBiostarFailureKind::NothingListening:
    case TBiostarFailureKind::Unresolved:
    case TBiostarFailureKind::Timeout:
    case TBiostarFailureKind::Tls:
    case TBiostarFailureKind::WrongProtocol:
      return true;
    case TBiostarFailureKind::Refused:
    case TBiostarFailureKind::Other:
      break;
  }
  return false;
}

}  // namespace service
