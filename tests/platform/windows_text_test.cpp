#include <gtest/gtest.h>

#include "platform/text_win.h"

namespace {

TEST(WindowsTextTest, Utf8AndUtf16RoundTripAndBadBytesBecomeReplacements) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"empty", "", L""},
      {"ascii", "Kivra_Orvane_CONF", L"Kivra_Orvane_CONF"},
      {"two-byte letters",
       "Gr\xc3\xb6\xc3\x9f"
       "e",
       L"Gr\u00f6\u00dfe"},
      {"three-byte letters", "\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
      {"outside the basic plane", "\xf0\x9f\x9a\x97", L"\U0001F697"},
      {"embedded null", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Widen(c.utf8), c.utf16);
    EXPECT_EQ(platform::Narrow(c.utf16), c.utf8);
  }
  EXPECT_EQ(platform::Widen("a\xff"
                            "b"),
            L"a\ufffdb");
  EXPECT_EQ(platform::Narrow(std::wstring(L"a") + wchar_t(0xd800) + L"b"),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
