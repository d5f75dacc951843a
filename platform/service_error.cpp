#include "platform/service_error.h"

namespace platform {

ServiceError::ServiceError(std::uint32_t code)
    : std::runtime_error(WindowsErrorMessage(code)), code_(code) {}

}  // namespace platform
