#pragma once

#include "platform/text.h"

// The log writer's escaping of outside text, shared with the tools.
using platform::LogText;
