#pragma once

#include <string>

namespace settings {

// Where a login went: what the panel held when it was tried.
struct LoginTarget {
  bool https = true;
  std::string ip;
  std::string port;
};

// The reason of a failed login in words an administrator acts on: refused
// credentials, nothing listening, no answer, TLS with its reason, or the
// wrong protocol. `error` is the client's message; `server_message` what
// Biostar2 said when it refused (may be empty).
std::string LoginFailureReason(const LoginTarget& target, const std::string& error,
                               const std::string& server_message);

}  // namespace settings
