#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_error.h"

namespace platform {

// Named apart from <windows.h>'s macros for the same values, so that this header
// builds beside it.
constexpr std::uint32_t kHkeyLocalMachine = 0x80000002;
constexpr std::uint32_t kKeyRead = 0x20019;
constexpr std::uint32_t kKeyWrite = 0x20006;
constexpr std::uint32_t kKeyAllAccess = 0xF003F;

// One open key of one root with typed reads and writes: over the registry store
// on Linux, over the system's registry on Windows.
// Errors are RegistryError with the texts callers show and log.
class TRegistry {
 public:
  explicit TRegistry(std::uint32_t access = kKeyAllAccess);
  virtual ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  std::uint32_t RootKey() const { return root_key_; }
  void SetRootKey(std::uint32_t root);
  // Path of the open key below the root, without a leading backslash.
  const std::string& CurrentPath() const { return current_path_; }
  // Why the last OpenKey failed, for diagnostics.
  const std::string& LastError() const { return last_error_; }

  // `key` is taken from the root (a leading backslash is allowed). False when
  // the key is missing and may not be created, or the store cannot be used.
  bool OpenKey(const std::string& key, bool can_create);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool KeyExists(const std::string& key);

  bool ValueExists(const std::string& name);
  std::vector<std::string> GetValueNames();
  bool DeleteValue(const std::string& name);

  // Missing: empty text. Another type: "Invalid data type for '<name>'".
  std::string ReadString(const std::string& name);
  // Missing: "Failed to get data for '<name>'". Another type: "Invalid data type for '<name>'".
  std::int32_t ReadInteger(const std::string& name);
  bool ReadBool(const std::string& name);  // any non-zero integer is true

  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, std::int32_t value);
  void WriteBool(const std::string& name, bool value);

 private:
  const std::string& OpenPath() const;

  std::uint32_t access_;
  std::uint32_t root_key_ = kHkeyLocalMachine;
  // The registry store on Linux, the open key's handle on Windows.
  struct Backend;
  std::unique_ptr<Backend> backend_;
  bool open_ = false;
  std::string current_path_;
  std::string full_path_;
  std::string last_error_;
};

}  // namespace platform
