#pragma once

// Windows only: the access lists of what the service keeps, and whether a file
// or folder it trusts could have been written by anyone else.

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

enum class AccessList {
  // SYSTEM and Administrators, full control; a folder's list reaches what it
  // holds and what is created in it later.
  kPrivate,
  // kPrivate, and the monitoring group (Performance Monitor Users) may read:
  // the status file a monitoring check reads.
  kMonitored,
  // kPrivate, and every user may read and run it: a program file.
  kProgram,
  // SYSTEM and Administrators, full control, for a registry key and its subkeys.
  kKey,
};

// The descriptor each list asks Windows for, in SDDL: a list of its own that
// inherits nothing from the parent.
std::wstring AccessListSddl(AccessList list);

// Gives the file or folder `path` that list. Throws std::runtime_error naming
// the path and Windows' reason.
void ApplyAccessList(const std::filesystem::path& path, AccessList list);
// The same, returning Windows' error code (0 when it is done).
std::uint32_t SetAccessList(const std::filesystem::path& path, AccessList list);
// Gives HKLM\`key` (a path below HKEY_LOCAL_MACHINE) the kKey list, creating the key when missing.
void ApplyKeyAccessList(const std::string& key);
// Creates the folder `dir` (its parents as they come) with the kPrivate list;
// one that exists is left as it is. True when it was created.
bool CreatePrivateFolder(const std::filesystem::path& dir);

// Whether `dir` is a folder Windows or every user shares (a drive's root,
// Windows, Program Files, ProgramData, the users' folders, ...): one whose list
// must never become a service's own.
bool IsSharedSystemFolder(const std::filesystem::path& dir);

// Why the security descriptor `descriptor` (a SECURITY_DESCRIPTOR) lets
// someone other than SYSTEM, Administrators, TrustedInstaller and this
// process's own user change what it guards: another owner, no list at all, or
// an entry that lets another account or group write, delete or change the
// list. Empty when it does not.
std::string UntrustedAccess(const void* descriptor);

}  // namespace platform
