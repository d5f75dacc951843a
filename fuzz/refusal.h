#pragma once

#include "api_client/Errors.h"

namespace kivra_fuzz {

// Runs `fn`; the client's ApiError is how it refuses bad input and is the
// expected outcome. Anything else escapes and is a finding.
template <typename Fn>
void AllowRefusal(Fn&& fn) {
  try {
    fn();
  } catch (const api_client::ApiError&) {
    // refused: the expected outcome
  }
}

}  // namespace kivra_fuzz
