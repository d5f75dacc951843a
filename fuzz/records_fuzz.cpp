// Every record's Load over any JSON value: it reads or raises ApiError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_client/Kivra_API2_CustomTypes.h"
#include "api_client/Kivra_API_CustomTypes.h"

using namespace api_client;

namespace {

template <typename Fn>
void Guard(Fn&& fn) {
  try {
    fn();
  } catch (const ApiError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JsonValue v;
  try {
    v = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonError&) {
    return 0;
  }
  Guard([&] { TUser().Load(v, true); });
  Guard([&] { TUser().Load(v, false); });
  Guard([&] { TMarcatge().Load(v); });
  Guard([&] { TEventType().Load(v); });
  Guard([&] { TDevice().Load(v); });
  Guard([&] { TIdName().Load(v); });
  Guard([&] { T2UserGroup().Load(v); });
  Guard([&] { TWiegandFormat().Load(v); });
  Guard([&] {
    TMarcatge m;
    m.Load(v);
    (void)m.HintBigger(m.Hint() + "1");
    (void)m.DatetimeBigger(m.ServerDatetime());
  });
  return 0;
}
