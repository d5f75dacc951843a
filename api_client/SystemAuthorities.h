#pragma once

using SSL_CTX = struct ssl_ctx_st;

namespace api_client {

// Adds to the store of `ctx` the authorities the operating system trusts
// beyond OpenSSL's default places: on Windows the "ROOT" store of the system,
// so that a site's authority installed there is trusted as in a browser.
// Elsewhere OpenSSL's default places are the system's store and this adds nothing.
void AddSystemAuthorities(SSL_CTX* ctx);

}  // namespace api_client
