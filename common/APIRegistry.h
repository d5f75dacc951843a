#pragma once

#include <memory>
#include <string>

#include "platform/registry.h"

namespace common {

// The one way into the registry: a key under
// kHkeyLocalMachine\SYSTEM\CurrentControlSet\Services\ named by its short name.
// Failures are std::runtime_error carrying the texts that callers log and show.
class TAPIRegistry : public platform::TRegistry {
 public:
  TAPIRegistry();

  // Opens "\SYSTEM\CurrentControlSet\Services\" + carpeta, creating it (and its
  // parents) when can_create. Raises "Error opening \SYSTEM\CurrentControlSet\Services\" + carpeta.
  static std::unique_ptr<TAPIRegistry> Create(const std::string& carpeta, bool can_create);

  static std::string GetString(const std::string& carpeta, const std::string& name);
  static void SetString(const std::string& carpeta, const std::string& name,
                        const std::string& value);
  // Raises "\"" + name + "\" integer don't exists." when the value cannot be read.
  static int GetInteger(const std::string& carpeta, const std::string& name);
  static void SetInteger(const std::string& carpeta, const std::string& name, int value);
  // False when the value cannot be read.
  static bool GetBool(const std::string& carpeta, const std::string& name);
  static void SetBool(const std::string& carpeta, const std::string& name, bool value);
  static void DelValue(const std::string& carpeta, const std::string& name);

  static std::string KeyPath(const std::string& carpeta);
};

}  // namespace common
