#pragma once

using SSL_CTX = struct ssl_ctx_st;
using X509_STORE_CTX = struct x509_store_ctx_st;

namespace api_client {

// Adds to the store of `ctx` the authorities the operating system trusts
// beyond OpenSSL's default places: on Windows the "ROOT" store of the system,
// so that a site's authority installed there is trusted as in a browser.
// Elsewhere OpenSSL's default places are the system's store and this adds nothing.
void AddSystemAuthorities(SSL_CTX* ctx);

// For a verification `store` failed for want of the chain's authority: on
// Windows, whose chain engine fetches a root it does not hold yet, asks it
// for the chain of the same certificates and, when it trusts that chain,
// adds the root it found to the store and verifies again, with the same
// parameters. True when that second verification passes; false for any other
// failure and elsewhere, where OpenSSL reads the system's store itself.
bool VerifyWithSystemChain(X509_STORE_CTX* store);

}  // namespace api_client
