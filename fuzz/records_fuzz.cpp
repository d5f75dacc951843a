// Every record's Load over any JSON value: it reads or raises ApiError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_client/Kivra_API2_CustomTypes.h"
#include "api_client/Kivra_API_CustomTypes.h"
#include "refusal.h"

using namespace api_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JsonValue v;
  try {
    v = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonError&) {
    return 0;
  }
  kivra_fuzz::AllowRefusal([&] { TUser().Load(v, true); });
  kivra_fuzz::AllowRefusal([&] { TUser().Load(v, false); });
  kivra_fuzz::AllowRefusal([&] { TMarcatge().Load(v); });
  kivra_fuzz::AllowRefusal([&] { TEventType().Load(v); });
  kivra_fuzz::AllowRefusal([&] { TDevice().Load(v); });
  kivra_fuzz::AllowRefusal([&] { TIdName().Load(v); });
  kivra_fuzz::AllowRefusal([&] { T2UserGroup().Load(v); });
  kivra_fuzz::AllowRefusal([&] { TWiegandFormat().Load(v); });
  kivra_fuzz::AllowRefusal([&] {
    TMarcatge m;
    m.Load(v);
    (void)m.HintBigger(m.Hint() + "1");
    (void)m.DatetimeBigger(m.ServerDatetime());
  });
  return 0;
}
