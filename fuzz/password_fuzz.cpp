// Password obfuscation: every password that encodes decodes back to itself, and
// decoding any text at all ends normally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string& key = common::TCrypt::SecurityKey();
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)common::TCrypt::DecodePWDEx(text, key);
  int min_v = data[0] % 8;
  int max_v = min_v + data[0] / 8 % 8;
  std::string encoded;
  try {
    encoded = common::TCrypt::EncodePWDEx(text, key, min_v, max_v);
  } catch (const common::TCrypt::EUnencodablePassword&) {
    return 0;
  }
  if (common::TCrypt::DecodePWDEx(encoded, key) != text) std::abort();
  return 0;
}
