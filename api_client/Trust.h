#pragma once

#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace api_client {

// What a TLS connection to Biostar2 trusts, one object for the REST calls and
// the event stream alike: the system's store of certificate authorities and,
// where the configuration names one, a PEM file of the site's own.
struct TTrustConfig {
  std::string ca_file;  // "kivra-api-ca-file"; empty: the system's store only

  bool operator==(const TTrustConfig&) const = default;
};

// Adds the authorities of `trust` to the store of `ctx`, beside what it holds,
// and those of the system's store OpenSSL does not read itself (Windows').
// Raises ApiError naming the file when it cannot be read or holds no certificate.
void AddTrustedAuthorities(SSL_CTX* ctx, const TTrustConfig& trust);

}  // namespace api_client
