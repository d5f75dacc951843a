// The registry layer's reading rules, which both systems' registries keep with
// the same texts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace kivra_test {

// Each read must fail with its message.
struct FailingRead {
  const char* name;
  std::function<void()> read;
  const char* message;
};

inline void ExpectFailingReads(const std::vector<FailingRead>& reads) {
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    try {
      r.read();
      ADD_FAILURE() << "no error";
    } catch (const platform::RegistryError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

// Writes "text" and "number" into the open key of `reg` and checks every rule
// that does not depend on value types only one system has.
inline void ExpectReadingRules(platform::TRegistry& reg) {
  reg.WriteString("text", "hello");
  reg.WriteInteger("number", -7);
  EXPECT_EQ(reg.ReadString("text"), "hello");
  EXPECT_EQ(reg.ReadString("missing"), "");
  EXPECT_EQ(reg.ReadInteger("number"), -7);
  ExpectFailingReads({
      {"missing integer", [&] { reg.ReadInteger("missing"); }, "Failed to get data for 'missing'"},
      {"missing bool", [&] { reg.ReadBool("missing"); }, "Failed to get data for 'missing'"},
      {"text read as integer", [&] { reg.ReadInteger("text"); }, "Invalid data type for 'text'"},
      {"integer read as text", [&] { reg.ReadString("number"); }, "Invalid data type for 'number'"},
  });
}

}  // namespace kivra_test
