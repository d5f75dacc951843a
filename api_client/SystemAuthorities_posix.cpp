#include "api_client/SystemAuthorities.h"

namespace api_client {

void AddSystemAuthorities(SSL_CTX*) {}

}  // namespace api_client
