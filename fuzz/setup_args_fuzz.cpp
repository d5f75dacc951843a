// kivra-setup's arguments: any words are taken apart as its commands take them
// (--db, options by name, camera fields and their values) or refused with a
// Refusal naming the field; nothing else escapes. Host names are left out: their
// check asks the resolver, and a fuzzer sends nothing anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/arguments.h"
#include "tools/kivra-setup/camera_input.h"
#include "tools/kivra-setup/command.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No installed service: the default database is refused, not looked up.
  static char dir[] = "/tmp/kivra-setup-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  setenv("KIVRA_SYSTEM_DIR", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivra_fuzz::Arguments words("kivra-setup", data, size);
  kivra_setup::Arguments args(words.argv() + 1, words.argv() + words.argc());
  try {
    (void)kivra_setup::TakeDatabasePath(args);
  } catch (const kivra_setup::Refusal&) {
    // refused: the expected outcome
  } catch (const std::runtime_error&) {
    // the registry store of the empty machine state
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    try {
      const kivra_setup::CameraField& field = kivra_setup::FindCameraField(args[i]);
      (void)kivra_setup::FieldLabel(field);
      if (field.column != "comm_ip" && !field.password) {
        kivra_setup::CheckCameraValue(field, args[i + 1]);
      }
    } catch (const kivra_setup::Refusal&) {
      // refused: the expected outcome
    }
  }
  try {
    if (!args.empty()) (void)kivra_setup::TakeOption(args, args.front());
  } catch (const kivra_setup::Refusal&) {
    // refused: the expected outcome
  }
  return 0;
}
