#pragma once

#include <string>

namespace service {

// What a failed Biostar2 request says about the server, told from the
// client's message, for the event log and for kivra-setup check.
enum class TBiostarFailureKind {
  Refused,           // the server answered and refused the login
  NothingListening,  // no server at that address and port
  Unresolved,        // the host name is unknown
  Timeout,           // no answer in time
  Tls,               // the TLS handshake or the certificate failed
  WrongProtocol,     // something answered, but not Biostar2's API over that scheme
  Other,             // the server answered; the request itself failed
};

struct TBiostarFailure {
  TBiostarFailureKind kind = TBiostarFailureKind::Other;
  std::string reason;  // for a person, the client's message included
};

TBiostarFailure ClassifyBiostarFailure(const std::string& message);

// True for the kinds where Biostar2 cannot be reached at all.
bool IsUnreachable(TBiostarFailureKind kind);

}  // namespace service
