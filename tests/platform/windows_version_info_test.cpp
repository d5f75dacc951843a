// Both programs carry the version resource Explorer and installers read:
// product, company and version as the build names them.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/text_win.h"

namespace {

std::filesystem::path OwnFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

// One value of the resource's English (United States), Unicode block.
std::string Value(const std::vector<BYTE>& info, const std::wstring& name) {
  void* found = nullptr;
  UINT length = 0;
  std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &found, &length) || length == 0) return {};
  return platform::Narrow(static_cast<const wchar_t*>(found));
}

TEST(VersionInfoTest, BothProgramsNameProductCompanyAndVersion) {
  for (const char* program : {"Kivra_Orvane", "kivra-setup"}) {
    SCOPED_TRACE(program);
    const auto file = OwnFolder() / (std::string(program) + ".exe");
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource in " << file.string();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));
    EXPECT_EQ(Value(info, L"ProductName"), KIVRA_PRODUCT);
    EXPECT_EQ(Value(info, L"CompanyName"), KIVRA_COMPANY);
    EXPECT_EQ(Value(info, L"ProductVersion"), KIVRA_VERSION);
    EXPECT_EQ(Value(info, L"FileVersion"), KIVRA_VERSION);
    EXPECT_EQ(Value(info, L"OriginalFilename"), std::string(program) + ".exe");
    EXPECT_FALSE(Value(info, L"FileDescription").empty());

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const std::string numbers = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwProductVersionLS));
    EXPECT_EQ(numbers, KIVRA_VERSION);
  }
}

}  // namespace
