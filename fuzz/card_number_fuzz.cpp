// Card numbers: any user id and any "Id. Header" rules give digits only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/Comuns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input: user id, then rules as header/replacement pieces, split at NUL bytes.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<std::pair<std::string, std::string>> rules;
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2)
    rules.emplace_back(pieces[i], pieces[i + 1]);
  std::string number = common::DigitsOfUserId(common::ApplyIdRules(pieces[0], rules));
  for (char c : number) {
    if (c < '0' || c > '9') std::abort();
  }
  std::string plain = common::DigitsOfUserId(pieces[0]);
  for (char c : plain) {
    if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
