#pragma once

#include <stdexcept>

namespace platform {

// A registry read or write that failed, with the text callers show and log.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform
