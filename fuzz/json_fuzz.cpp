// The JSON layer: whatever it accepts it can walk, write back and read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api_client/Json.h"

using api_client::JsonError;
using api_client::JsonMember;
using api_client::JsonValue;

namespace {

std::size_t Walk(const JsonValue& v, int depth) {
  std::size_t n = v.Text().size();
  if (depth > 300) std::abort();
  for (const JsonMember& m : v.Members()) {
    n += m.name.size() + Walk(m.value, depth + 1);
    if (v.Get(m.name) == nullptr) std::abort();
  }
  for (const JsonValue& item : v.Items()) n += Walk(item, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue doc;
  try {
    doc = api_client::ParseJson(text);
  } catch (const JsonError&) {
    return 0;
  }
  Walk(doc, 0);
  const std::string compact = doc.ToJson();
  JsonValue again = api_client::ParseJson(compact);
  if (again.ToJson() != compact || again.kind() != doc.kind()) std::abort();
  // Paths built from the input itself.
  (void)doc.FindValue(text.substr(0, 64));
  return 0;
}
