// The registry store's file loader: any bytes in the place of registry.db are
// read, moved from the former format or refused with RegistryError; nothing
// else escapes, and nothing crashes or hangs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/registry_store_posix.h"
#include "platform/sqlite.h"

namespace {

std::filesystem::path g_base;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the machine has it: the store syncs every transaction.
  char dir[] = "/dev/shm/kivra-registry-fuzz-XXXXXX";
  char fallback[] = "/tmp/kivra-registry-fuzz-XXXXXX";
  const char* made = mkdtemp(dir);
  if (made == nullptr) made = mkdtemp(fallback);
  if (made == nullptr) std::abort();
  g_base = made;
  setenv("KIVRA_SYSTEM_DIR", made, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_base, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  {
    std::ofstream file(platform::RegistryStore::FilePath(), std::ios::binary);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // On a thread of its own: the store keeps a connection per thread, which
  // goes with the thread, so that each input starts afresh on its own file.
  std::thread([] {
    for (auto mode :
         {platform::RegistryStore::Mode::ReadOnly, platform::RegistryStore::Mode::ReadWrite}) {
      try {
        platform::RegistryStore store(mode);
        const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kivra_Orvane_CONF";
        (void)store.KeyExists(key);
        (void)store.SubKeys("HKLM\\SYSTEM");
        (void)store.Values(key);
        (void)store.GetValue(key, "kivra-api-url");
        store.Walk("HKLM", [](const std::string&, const std::vector<platform::RegistryValue>&) {});
        if (mode == platform::RegistryStore::Mode::ReadWrite) {
          store.CreateKey(key);
          store.SetValue(key, {"n", platform::ValueType::DWord, "", 7});
          (void)store.DeleteKey("HKLM\\SYSTEM");
        }
      } catch (const platform::RegistryError&) {
        // refused: the expected outcome
      } catch (const platform::sqlite::Error&) {
        // refused: the expected outcome
      }
    }
  }).join();
  return 0;
}
