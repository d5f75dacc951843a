#include "platform/host_address.h"

#include <gtest/gtest.h>

namespace {

TEST(HostAddressTest, OneTextPerHostAndBracketsWhereAUrlNeedsThem) {
  struct Case {
    const char* given;
    const char* canonical;
    const char* in_url;
  } cases[] = {
      {"::1", "::1", "[::1]"},
      {"[::1]", "::1", "[::1]"},
      {"0:0:0:0:0:0:0:1", "::1", "[::1]"},
      {"[2001:DB8:0::10]", "2001:db8::10", "[2001:db8::10]"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
      {"fe80::1%eth0", "fe80::1%eth0", "[fe80::1%25eth0]"},
      {"[fe80::1%25eth0]", "fe80::1%eth0", "[fe80::1%25eth0]"},
      {"192.0.2.10", "192.0.2.10", "192.0.2.10"},
      {"camera-1.example", "camera-1.example", "camera-1.example"},
      // Not an address: left alone, so that the caller's own check refuses it.
      {"[::1", "[::1", "[::1"},
      {"[not-ipv6]", "[not-ipv6]", "[not-ipv6]"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(platform::CanonicalHost(c.given), c.canonical);
    EXPECT_EQ(platform::UrlHost(c.given), c.in_url);
    EXPECT_EQ(platform::UrlHost(platform::UrlHost(c.given)), c.in_url) << "applied twice";
  }
}

}  // namespace
