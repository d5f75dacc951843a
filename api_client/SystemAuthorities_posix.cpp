#include "api_client/SystemAuthorities.h"

namespace api_client {

void AddSystemAuthorities(SSL_CTX*) {}

bool VerifyWithSystemChain(X509_STORE_CTX*) { return false; }

}  // namespace api_client
