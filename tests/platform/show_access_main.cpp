// Prints the owner and access list of a file, a folder or a registry key
// ("MACHINE\..."), as Windows reads them back, in SDDL: for the end-to-end
// test, which runs outside Windows.
//   kivra_show_access file|key NAME
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <string>

#include "platform/arguments.h"
#include "platform/text_win.h"

int main(int argc, char** argv) {
  auto args = platform::Utf8Arguments(argc, argv);
  if (args.size() != 3 || (args[1] != "file" && args[1] != "key")) {
    std::fprintf(stderr, "usage: kivra_show_access file|key NAME\n");
    return 2;
  }
  const SE_OBJECT_TYPE type = args[1] == "key" ? SE_REGISTRY_KEY : SE_FILE_OBJECT;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(platform::Widen(args[2]).c_str(), type, what, nullptr,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "GetNamedSecurityInfo: %lu\n", static_cast<unsigned long>(status));
    return 1;
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                            &text, nullptr)) {
    return 1;
  }
  std::printf("%s\n", platform::Narrow(text).c_str());
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}
