#include "platform/access_control_win.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/service_error.h"
#include "platform/text_win.h"

namespace platform {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// SYSTEM and Administrators only; nothing inherited from the parent ("P").
constexpr wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same for one file, and read (FR) for Performance Monitor Users, by its
// SID: not every system knows its alias MU.
constexpr wchar_t kMonitoredSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-32-558)";
// Read and run (0x1200a9, what Windows calls "Read & execute") for Users (BU).
constexpr wchar_t kProgramSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
// KA is the whole of a key's rights; CI reaches its subkeys.
constexpr wchar_t kKeySddl[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
// NT SERVICE\TrustedInstaller, the owner of Windows' own folders.
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What lets an account change a file, a folder or a key: write or add
// (FILE_ADD_FILE and KEY_SET_VALUE share a bit, FILE_ADD_SUBDIRECTORY and
// KEY_CREATE_SUB_KEY another), delete, change the list or the owner.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                               WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                               MAXIMUM_ALLOWED;

LocalDescriptor Descriptor(AccessList list) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          AccessListSddl(list).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    throw std::runtime_error("Cannot build an access list: " + WindowsErrorMessage(GetLastError()));
  }
  return LocalDescriptor(descriptor);
}

PACL DaclOf(const LocalDescriptor& descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
  return dacl;
}

DWORD Set(const std::wstring& name, SE_OBJECT_TYPE type, AccessList list) {
  LocalDescriptor descriptor = Descriptor(list);
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(name.c_str()), type,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, DaclOf(descriptor), nullptr);
}

void Apply(const std::wstring& name, SE_OBJECT_TYPE type, AccessList list,
           const std::string& shown) {
  DWORD status = Set(name, type, list);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("Cannot set the access list of " + shown + ": " +
                             WindowsErrorMessage(status));
  }
}

std::vector<BYTE> OwnUser() {
  std::vector<BYTE> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    user.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  }
  CloseHandle(token);
  return user;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

bool IsSid(PSID sid, const wchar_t* text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text, &other)) return false;
  bool same = EqualSid(sid, other) != FALSE;
  LocalFree(other);
  return same;
}

bool Trusted(PSID sid, const std::vector<BYTE>& own_user) {
  return IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
         IsSid(sid, kTrustedInstaller) ||
         (!own_user.empty() && EqualSid(sid, const_cast<BYTE*>(own_user.data())));
}

// "BUILTIN\Users (S-1-5-32-545)", or the bare SID when it names no account.
std::string NameOf(PSID sid) {
  std::string text;
  wchar_t* sid_text = nullptr;
  if (ConvertSidToStringSidW(sid, &sid_text)) {
    text = Narrow(sid_text);
    LocalFree(sid_text);
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    std::string account = domain_size != 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
    return account + " (" + text + ")";
  }
  return text;
}

}  // namespace

std::wstring AccessListSddl(AccessList list) {
  switch (list) {
    case AccessList::kPrivate:
      return kPrivateSddl;
    case AccessList::kMonitored:
      return kMonitoredSddl;
    case AccessList::kProgram:
      return kProgramSddl;
    case AccessList::kKey:
      return kKeySddl;
  }
  throw std::logic_error("unknown access list");
}

std::uint32_t SetAccessList(const std::filesystem::path& path, AccessList list) {
  return Set(path.wstring(), SE_FILE_OBJECT, list);
}

void ApplyAccessList(const std::filesystem::path& path, AccessList list) {
  Apply(path.wstring(), SE_FILE_OBJECT, list, Narrow(path.wstring()));
}

void ApplyKeyAccessList(const std::string& key) {
  std::wstring path = Widen(key);
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                   READ_CONTROL | WRITE_DAC, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("Cannot create the key HKLM\\" + key + ": " +
                             WindowsErrorMessage(static_cast<std::uint32_t>(status)));
  }
  // The descriptor as it is, its "protected" mark included: the key has no
  // subkeys for SetNamedSecurityInfo to carry the list to, and Wine drops
  // that mark there.
  LocalDescriptor descriptor = Descriptor(AccessList::kKey);
  status = RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor.get());
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("Cannot set the access list of the key HKLM\\" + key + ": " +
                             WindowsErrorMessage(static_cast<std::uint32_t>(status)));
  }
}

bool CreatePrivateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  LocalDescriptor descriptor = Descriptor(AccessList::kPrivate);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (CreateDirectoryW(dir.c_str(), &attributes)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(dir, ec)) return false;
  throw std::runtime_error("Cannot create folder " + Narrow(dir.wstring()) + ": " +
                           WindowsErrorMessage(error));
}

namespace {

// A folder's path for comparing: whole, without a final separator.
std::wstring Comparable(const std::filesystem::path& dir) {
  std::error_code ec;
  auto whole = std::filesystem::weakly_canonical(dir, ec);
  if (ec) whole = std::filesystem::absolute(dir, ec);
  std::wstring text = whole.native();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text;
}

}  // namespace

bool IsSharedSystemFolder(const std::filesystem::path& dir) {
  const std::wstring given = Comparable(dir);
  if (std::filesystem::path(given).relative_path().empty()) return true;  // a drive's root
  for (const KNOWNFOLDERID* id :
       {&FOLDERID_Windows, &FOLDERID_System, &FOLDERID_SystemX86, &FOLDERID_ProgramFiles,
        &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesCommon, &FOLDERID_ProgramData,
        &FOLDERID_UserProfiles, &FOLDERID_Profile, &FOLDERID_Public, &FOLDERID_Desktop,
        &FOLDERID_Downloads, &FOLDERID_Documents}) {
    PWSTR found = nullptr;
    const bool named = SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &found));
    const std::wstring known = named && found != nullptr ? Comparable(found) : std::wstring();
    CoTaskMemFree(found);
    // Windows' paths do not tell letter case apart.
    if (!known.empty() && _wcsicmp(known.c_str(), given.c_str()) == 0) return true;
  }
  return false;
}

std::string UntrustedAccess(const void* descriptor) {
  auto* sd = const_cast<void*>(descriptor);
  const std::vector<BYTE> own_user = OwnUser();
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) {
    return "it names no owner";
  }
  if (!Trusted(owner, own_user)) return "its owner is " + NameOf(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return "it has no access list: everyone may change it";
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Deny entries only take rights away, audit entries grant none.
    const bool plain = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                       header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    const bool allows = plain || header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                        header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    if (!allows) continue;
    // Every allowing entry's mask comes right after its header.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    if (!plain)
      return "an entry of its access list of type " + std::to_string(header->AceType) +
             " lets someone write";
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER stands for whoever creates something inside: someone the
    // other entries let do that.
    if (Trusted(who, own_user) || IsWellKnown(who, WinCreatorOwnerSid) ||
        IsWellKnown(who, WinCreatorGroupSid)) {
      continue;
    }
    return "its access list lets " + NameOf(who) + " write";
  }
  return {};
}

}  // namespace platform
