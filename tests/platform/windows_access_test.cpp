// The access lists the programs ask Windows for, and the refusal of a folder or
// file that someone else could have written. Wine keeps a registry key's list
// as given but maps a file's or folder's list to Unix mode bits (read back as
// its owner and Everyone), so the lists themselves are checked as asked for,
// and on files only what the mode bits can show.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include "platform/access_control_win.h"
#include "platform/system_dir.h"
#include "platform/text_win.h"

namespace {

namespace fs = std::filesystem;
using platform::AccessList;

struct Descriptor {
  explicit Descriptor(const std::wstring& sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr))
        << platform::Narrow(sddl);
  }
  ~Descriptor() { LocalFree(sd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR sd = nullptr;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = platform::Narrow(text);
  LocalFree(text);
  return out;
}

// "S-1-5-18 0x1f01ff OICI" for each entry, in order.
std::vector<std::string> Entries(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::vector<std::string> entries;
  if (!present || dacl == nullptr) return entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    EXPECT_TRUE(GetAce(dacl, i, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%#lx", static_cast<unsigned long>(allowed->Mask));
    const BYTE flags = allowed->Header.AceFlags;
    std::string inherit = std::string((flags & OBJECT_INHERIT_ACE) ? "OI" : "") +
                          ((flags & CONTAINER_INHERIT_ACE) ? "CI" : "");
    entries.push_back(SidText(&allowed->SidStart) + " " + mask + (inherit.empty() ? "" : " ") +
                      inherit);
  }
  return entries;
}

bool Protected(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  return (control & SE_DACL_PROTECTED) != 0;
}

TEST(AccessListTest, EachListAsksForSystemAndAdministratorsAloneWithNothingInherited) {
  const struct {
    AccessList list;
    const wchar_t* sddl;
    std::vector<std::string> entries;
  } cases[] = {
      {AccessList::kPrivate,
       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       {"S-1-5-18 0x1f01ff OICI", "S-1-5-32-544 0x1f01ff OICI"}},
      // Performance Monitor Users read the status file, and nothing else.
      {AccessList::kMonitored,
       L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-32-558)",
       {"S-1-5-18 0x1f01ff", "S-1-5-32-544 0x1f01ff", "S-1-5-32-558 0x120089"}},
      // Users read and run the programs.
      {AccessList::kProgram,
       L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)",
       {"S-1-5-18 0x1f01ff", "S-1-5-32-544 0x1f01ff", "S-1-5-32-545 0x1200a9"}},
      {AccessList::kKey,
       L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)",
       {"S-1-5-18 0xf003f CI", "S-1-5-32-544 0xf003f CI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Narrow(c.sddl));
    EXPECT_EQ(platform::AccessListSddl(c.list), c.sddl);
    Descriptor asked(platform::AccessListSddl(c.list));
    EXPECT_TRUE(Protected(asked.sd));
    EXPECT_EQ(Entries(asked.sd), c.entries);
    // What SYSTEM and Administrators alone may do is what the check trusts.
    Descriptor owned(L"O:SY" + platform::AccessListSddl(c.list));
    EXPECT_EQ(platform::UntrustedAccess(owned.sd), "");
  }
}

TEST(AccessListTest, ADescriptorThatLetsAnyoneElseChangeTheFolderIsNotTrusted) {
  const struct {
    const wchar_t* sddl;
    const char* why;  // a part of the reason; empty: trusted
  } cases[] = {
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", ""},
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;SY)", ""},
      // Creator owner stands for someone the other entries let create.
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)", ""},
      // A deny entry only takes rights away.
      {L"O:SYD:P(D;OICI;FA;;;BU)(A;OICI;FA;;;SY)", ""},
      // What a folder created in ProgramData inherits: Users may add files and folders.
      {L"O:SYD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
       L"(A;CIID;DCLCRPCR;;;BU)",
       "lets BUILTIN\\Users (S-1-5-32-545) write"},
      // How Wine shows a folder every user may write (mode o+w).
      {L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)", "(S-1-1-0) write"},
      {L"O:SYD:P(A;;FA;;;SY)(A;;0x1301bf;;;AU)", "(S-1-5-11) write"},
      {L"O:SYD:P(A;;FA;;;SY)(A;;WD;;;BU)", "S-1-5-32-545"},  // may change the list
      {L"O:SYD:P(A;;FA;;;SY)(A;;GW;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001"},
      {L"O:BUD:P(A;;FA;;;SY)", "its owner is BUILTIN\\Users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Narrow(c.sddl));
    Descriptor planted(c.sddl);
    std::string why = platform::UntrustedAccess(planted.sd);
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  // No list at all lets everyone do everything (Wine's SDDL has no NO_ACCESS_CONTROL).
  SECURITY_DESCRIPTOR open{};
  InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
  Descriptor system(L"O:SY");
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(system.sd, &owner, &defaulted);
  SetSecurityDescriptorOwner(&open, owner, FALSE);
  SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  EXPECT_EQ(platform::UntrustedAccess(&open), "it has no access list: everyone may change it");
}

class AccessFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            (L"kivra-access-" + std::to_wstring(GetCurrentProcessId()) + L"-\u00d8");
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(AccessFolderTest, APrivateFolderIsTrustedAndOneEveryUserMayWriteIsRefusedWithTheReason) {
  fs::path made = root_ / L"made";
  platform::CreatePrivateFolder(made);
  ASSERT_TRUE(fs::is_directory(made));
  EXPECT_EQ(platform::WhyNotTrusted(made), "");
  EXPECT_EQ(platform::WhyNotTrusted(root_ / L"missing"), "");

  // Planted: a folder whose list lets everyone write (Wine: mode o+w).
  fs::path planted = root_ / L"planted";
  fs::create_directories(planted);
  Descriptor open(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)");
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(open.sd, &present, &dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(planted.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            ERROR_SUCCESS);
  std::string why = platform::WhyNotTrusted(planted);
  EXPECT_NE(why.find("Everyone"), std::string::npos) << why;
  EXPECT_NE(why.find("write"), std::string::npos) << why;

  // Given the private list again, it is trusted again.
  platform::ApplyAccessList(planted, AccessList::kPrivate);
  EXPECT_EQ(platform::WhyNotTrusted(planted), "");
}

// INSTALL gives the service's folder a list of its own: never to a folder
// Windows or every user shares, wherever the programs were put.
TEST_F(AccessFolderTest, FoldersWindowsAndEveryUserShareAreToldApart) {
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const fs::path system = fs::path(windows) / L"system32";
  const fs::path drive = fs::path(windows).root_path();
  const struct {
    fs::path dir;
    bool shared;
  } cases[] = {
      {drive, true},
      {windows, true},
      {system, true},
      {fs::path(windows).wstring() + L"\\", true},
      {drive / L"PROGRAMDATA", true},
      {drive / L"Program Files", true},
      {drive / L"Program Files" / L"Kivra Orvane", false},
      {drive / L"ProgramData" / L"Kivra_Orvane", false},
      {root_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    EXPECT_EQ(platform::IsSharedSystemFolder(c.dir), c.shared);
  }
}

// Wine keeps a registry key's list as it was given: read back, it is the one asked for.
TEST(AccessKeyTest, TheKeysListReadsBackAsAskedFor) {
  const std::string key = "SOFTWARE\\KivraAccessTest";
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, platform::Widen(key).c_str());
  platform::ApplyKeyAccessList(key);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      GetNamedSecurityInfoW(platform::Widen("MACHINE\\" + key).c_str(), SE_REGISTRY_KEY,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd),
      ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(platform::Narrow(text), "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
  LocalFree(text);
  LocalFree(sd);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, platform::Widen(key).c_str()), ERROR_SUCCESS);
}

}  // namespace
