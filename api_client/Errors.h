#pragma once

#include <stdexcept>

namespace api_client {

// Every failure of the Biostar2 client: the message is the text that callers log or show.
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace api_client
