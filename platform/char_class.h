#pragma once

namespace platform {

// A letter or a digit of any script, as the system's Unicode tables class it
// (code points of the Basic Multilingual Plane only; above it, false).
bool IsLetterOrDigit(char32_t c);

}  // namespace platform
