#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry_error.h"

struct sqlite3;

namespace platform {
namespace sqlite {
class StatementCache;
}

enum class ValueType : std::uint32_t { String = 1, DWord = 4 };  // REG_SZ, REG_DWORD

struct RegistryValue {
  std::string name;
  ValueType type = ValueType::String;
  std::string text;         // when type is String
  std::uint32_t dword = 0;  // when type is DWord
};

// The machine's registry: one SQLite file in the system folder, holding each key
// once by its own name. Keys are addressed by full paths such as
// "HKEY_LOCAL_MACHINE\SYSTEM\X"; key and value names compare
// without regard to letter case and keep the case they were written with.
// Every call is its own transaction, so several processes may use the store.
class RegistryStore {
 public:
  enum class Mode { ReadOnly, ReadWrite };

  // ReadWrite creates the folder and the file when missing and fails at once
  // when the store cannot be written. ReadOnly on a missing store sees no keys.
  explicit RegistryStore(Mode mode);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  static std::filesystem::path FilePath();
  static const std::string& RootName();  // "HKEY_LOCAL_MACHINE"

  bool KeyExists(const std::string& key);
  // Creates the key and every missing parent. A name longer than 255
  // characters, or a key more than 512 names below the root, is "Invalid key name.".
  void CreateKey(const std::string& key);
  // Removes the key with its subkeys and values; false when it did not exist.
  bool DeleteKey(const std::string& key);
  // Names of the direct subkeys, as written.
  std::vector<std::string> SubKeys(const std::string& key);

  std::optional<RegistryValue> GetValue(const std::string& key, const std::string& name);
  std::vector<RegistryValue> Values(const std::string& key);
  // The key and every key below it, each before its subkeys, subkeys in the
  // order of SubKeys(): its path (the key as given, then the names as
  // written) and its values in the order of Values(). Nothing when the key
  // does not exist.
  using KeyVisitor =
      std::function<void(const std::string& path, const std::vector<RegistryValue>& values)>;
  void Walk(const std::string& key, const KeyVisitor& visit);
  // Creates or replaces the value whatever type it had; the key must exist. A
  // name longer than 16,383 characters is "The parameter is incorrect.".
  void SetValue(const std::string& key, const RegistryValue& value);
  // False when the value did not exist.
  bool DeleteValue(const std::string& key, const std::string& name);

 private:
  // The key's id (0 for the root), or nothing when it does not exist.
  std::optional<std::int64_t> FindKey(const std::string& key);
  // The kept statements of the thread's connection; nullptr for an owned one.
  sqlite::StatementCache* Cache();

  sqlite3* db_ = nullptr;     // the thread's kept connection, or owned_
  sqlite3* owned_ = nullptr;  // an empty in-memory store when there is no file yet
  bool writable_ = false;
};

// Normalises a key path: one root name spelled out ("HKLM" becomes
// "HKEY_LOCAL_MACHINE"), single backslashes, no trailing backslash.
// Throws RegistryError for a root other than kHkeyLocalMachine.
std::string NormaliseKeyPath(const std::string& path);

}  // namespace platform
