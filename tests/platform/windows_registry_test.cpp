// The registry layer on the system's own registry, under a key of the test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text_win.h"
#include "registry_reading_rules.h"

namespace {

using platform::RegistryError;
using platform::TRegistry;

const std::string kParent = "SYSTEM\\CurrentControlSet\\Services";

class WindowsRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "KivraRegistryTest_" + std::to_string(GetCurrentProcessId());
    key_ = "\\" + kParent + "\\" + name_;
    RemoveKey();
  }
  void TearDown() override {
    RemoveKey();
    EXPECT_FALSE(TRegistry().KeyExists(key_)) << "the test key was left behind";
  }

  void RemoveKey() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::Widen(kParent + "\\" + name_).c_str());
  }

  // The value as the registry holds it, read past the layer under test.
  DWORD RawType(const std::string& value) {
    DWORD type = REG_NONE;
    LSTATUS status = RegGetValueW(
        HKEY_LOCAL_MACHINE, platform::Widen(kParent + "\\" + name_).c_str(),
        platform::Widen(value).c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, nullptr);
    return status == ERROR_SUCCESS ? type : REG_NONE;
  }
  void RawSet(const std::string& value, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, platform::Widen(kParent + "\\" + name_).c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, platform::Widen(value).c_str(), 0, type,
                             static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::string name_;
  std::string key_;
};

TEST_F(WindowsRegistryTest, ReadingRulesWithTheLinuxTexts) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(key_, true)) << reg.LastError();
  kivra_test::ExpectReadingRules(reg);
  const wchar_t expandable[] = L"%ProgramData%\\x";
  RawSet("expandable", REG_EXPAND_SZ, expandable, sizeof expandable);
  const BYTE bytes[] = {1, 2, 3, 4};
  RawSet("binary", REG_BINARY, bytes, sizeof bytes);
  const std::uint64_t wide_number = 5;
  RawSet("qword", REG_QWORD, &wide_number, sizeof wide_number);

  EXPECT_TRUE(reg.ReadBool("number"));  // any non-zero integer
  // Text that another tool stored as expandable is text, as written.
  EXPECT_EQ(reg.ReadString("expandable"), "%ProgramData%\\x");
  kivra_test::ExpectFailingReads({
      {"binary read as text", [&] { reg.ReadString("binary"); }, "Invalid data type for 'binary'"},
      {"binary read as integer", [&] { reg.ReadInteger("binary"); },
       "Invalid data type for 'binary'"},
      {"64-bit number read as integer", [&] { reg.ReadInteger("qword"); },
       "Invalid data type for 'qword'"},
  });

  TRegistry closed;
  try {
    closed.ReadString("text");
    ADD_FAILURE() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_STREQ(e.what(), "No registry key is open");
  }
}

TEST_F(WindowsRegistryTest, WriteReplacesWhateverTypeAndNamesIgnoreCase) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(key_, true)) << reg.LastError();
  reg.WriteString("Wiegand_Format", "3");
  EXPECT_EQ(RawType("wiegand_format"), static_cast<DWORD>(REG_SZ));
  reg.WriteInteger("wiegand_format", 3);
  EXPECT_EQ(RawType("Wiegand_Format"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(reg.ReadInteger("WIEGAND_FORMAT"), 3);
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Wiegand_Format"});
  reg.WriteString("WIEGAND_format", "back to text");
  EXPECT_EQ(reg.ReadString("wiegand_format"), "back to text");

  reg.WriteBool("flag", true);
  EXPECT_EQ(reg.ReadInteger("flag"), 1);
  reg.WriteInteger("flag", 2);
  EXPECT_TRUE(reg.ReadBool("flag"));
  reg.WriteBool("flag", false);
  EXPECT_FALSE(reg.ReadBool("flag"));

  TRegistry other(platform::kKeyRead);
  std::string other_case = "\\system\\currentcontrolset\\services\\" + platform::Narrow([&] {
                             std::wstring w = platform::Widen(name_);
                             CharUpperW(w.data());
                             return w;
                           }());
  ASSERT_TRUE(other.OpenKey(other_case, false)) << other.LastError();
  EXPECT_EQ(other.ReadString("Wiegand_Format"), "back to text");
  EXPECT_TRUE(other.ValueExists("FLAG"));
  EXPECT_TRUE(reg.DeleteValue("Flag"));
  EXPECT_FALSE(other.ValueExists("flag"));
  EXPECT_FALSE(reg.DeleteValue("flag"));
}

TEST_F(WindowsRegistryTest, MissingKeyWithAndWithoutCreate) {
  TRegistry reg;
  std::string deep = key_ + "\\one\\two";
  EXPECT_FALSE(reg.OpenKey(deep, false));
  EXPECT_EQ(reg.LastError(), "The system was unable to find the specified registry key or value.");
  EXPECT_FALSE(reg.KeyExists(key_));
  EXPECT_THROW(reg.ReadString("x"), RegistryError);

  // Doubled and trailing backslashes name the same key, as on Linux.
  ASSERT_TRUE(reg.OpenKey(key_ + "\\\\one\\two\\", true)) << reg.LastError();
  EXPECT_EQ(reg.CurrentPath(), kParent + "\\" + name_ + "\\one\\two");
  EXPECT_TRUE(reg.KeyExists(key_));
  EXPECT_TRUE(reg.KeyExists(deep));
  reg.WriteString("x", "y");

  TRegistry reader;
  ASSERT_TRUE(reader.OpenKeyReadOnly(deep)) << reader.LastError();
  EXPECT_EQ(reader.ReadString("x"), "y");
  // A key opened for reading refuses writes with the system's reason.
  EXPECT_THROW(reader.WriteString("x", "z"), RegistryError);
  EXPECT_EQ(reader.ReadString("x"), "y");

  TRegistry other_root;
  other_root.SetRootKey(0x80000001);  // HKEY_CURRENT_USER
  EXPECT_FALSE(other_root.OpenKey(key_, true));
  EXPECT_EQ(other_root.LastError(), "Invalid key name.");
}

TEST_F(WindowsRegistryTest, TextOutsideAsciiIsUtf8HereAndUtf16InTheRegistry) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(key_ + "\\Gr\xc3\xb6\xc3\x9f"
                                 "e",
                          true))
      << reg.LastError();
  const std::string text = "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x97";
  reg.WriteString(
      "Stra\xc3\x9f"
      "e",
      text);
  EXPECT_EQ(reg.ReadString("STRA\xc3\x9f"
                           "E"),
            text);
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Stra\xc3\x9f"
                                                          "e"});

  wchar_t stored[64] = {};
  DWORD size = sizeof stored;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE,
                         platform::Widen(kParent + "\\" + name_ +
                                         "\\Gr\xc3\xb6\xc3\x9f"
                                         "e")
                             .c_str(),
                         L"Stra\u00dfe", RRF_RT_REG_SZ, nullptr, stored, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(stored), L"Caf\u00e9 \u65e5\u672c \U0001F697");
}

}  // namespace
