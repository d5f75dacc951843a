#pragma once

#include "platform/text.h"

namespace service {

// The log writer's escaping of outside text, shared with the tools.
using platform::LogText;

}  // namespace service
