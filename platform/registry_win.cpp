#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/service_error.h"
#include "platform/text_win.h"

namespace platform {
namespace {

// "\A\\B\" as "A\B": the form the registry API takes below a root.
std::string SubkeyPath(const std::string& key) {
  std::string path;
  for (char c : key) {
    if (c == '\\' && (path.empty() || path.back() == '\\')) continue;
    path += c;
  }
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

std::string MessageOf(LSTATUS status) {
  // The text the Linux side gives for a missing key, as reg.exe words it.
  if (status == ERROR_FILE_NOT_FOUND) {
    return "The system was unable to find the specified registry key or value.";
  }
  return WindowsErrorMessage(static_cast<std::uint32_t>(status));
}

// The value's type and data; false when it does not exist.
bool QueryValue(HKEY key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  // Another writer may make the value larger between the two calls.
  for (int attempt = 0; attempt < 8 && status == ERROR_SUCCESS; ++attempt) {
    data.resize(size);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_SUCCESS) {
      data.resize(size);
      return true;
    }
    if (status != ERROR_MORE_DATA) break;
    status = ERROR_SUCCESS;
  }
  return false;
}

}  // namespace

struct TRegistry::Backend {
  HKEY key = nullptr;
};

TRegistry::TRegistry(std::uint32_t access)
    : access_(access), backend_(std::make_unique<Backend>()) {}

TRegistry::~TRegistry() { CloseKey(); }

bool TRegistry::OpenKey(const std::string& key, bool can_create) {
  CloseKey();
  last_error_.clear();
  if (root_key_ != kHkeyLocalMachine) {
    last_error_ = "Invalid key name.";
    return false;
  }
  std::string path = SubkeyPath(key);
  std::wstring wide = Widen(path);
  HKEY handle = nullptr;
  LSTATUS status = can_create
                       ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, nullptr, 0, access_,
                                         nullptr, &handle, nullptr)
                       : RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, access_, &handle);
  if (status != ERROR_SUCCESS) {
    last_error_ = MessageOf(status);
    return false;
  }
  backend_->key = handle;
  current_path_ = path;
  full_path_ = path.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + path;
  open_ = true;
  return true;
}

void TRegistry::CloseKey() {
  if (backend_->key != nullptr) RegCloseKey(backend_->key);
  backend_->key = nullptr;
  open_ = false;
  current_path_.clear();
  full_path_.clear();
}

bool TRegistry::KeyExists(const std::string& key) {
  if (root_key_ != kHkeyLocalMachine) return false;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(SubkeyPath(key)).c_str(), 0, KEY_READ, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

bool TRegistry::ValueExists(const std::string& name) {
  OpenPath();
  return RegQueryValueExW(backend_->key, Widen(name).c_str(), nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

std::vector<std::string> TRegistry::GetValueNames() {
  OpenPath();
  HKEY key = backend_->key;
  DWORD longest = 0;
  LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &longest, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) throw RegistryError(MessageOf(status));
  std::vector<std::string> names;
  std::wstring buffer(longest + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    status = RegEnumValueW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) {
      // A longer name was written meanwhile: read this index again.
      buffer.resize(buffer.size() * 2);
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) throw RegistryError(MessageOf(status));
    names.push_back(Narrow(std::wstring_view(buffer.data(), length)));
  }
  return names;
}

bool TRegistry::DeleteValue(const std::string& name) {
  OpenPath();
  LSTATUS status = RegDeleteValueW(backend_->key, Widen(name).c_str());
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) throw RegistryError(MessageOf(status));
  return true;
}

std::string TRegistry::ReadString(const std::string& name) {
  OpenPath();
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!QueryValue(backend_->key, Widen(name), type, data)) return {};
  // An expandable text is still text; it is read as written, unexpanded.
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    throw RegistryError("Invalid data type for '" + name + "'");
  }
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()),
                         data.size() / sizeof(wchar_t));
  // The stored terminator, or several, is not part of the text.
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return Narrow(text);
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  OpenPath();
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!QueryValue(backend_->key, Widen(name), type, data)) {
    throw RegistryError("Failed to get data for '" + name + "'");
  }
  if (type != REG_DWORD || data.size() != sizeof(DWORD)) {
    throw RegistryError("Invalid data type for '" + name + "'");
  }
  DWORD value = 0;
  std::memcpy(&value, data.data(), sizeof value);
  return static_cast<std::int32_t>(value);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  OpenPath();
  std::wstring wide = Widen(value);
  LSTATUS status = RegSetValueExW(backend_->key, Widen(name).c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wide.c_str()),
                                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) throw RegistryError(MessageOf(status));
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  OpenPath();
  DWORD data = static_cast<DWORD>(value);
  LSTATUS status = RegSetValueExW(backend_->key, Widen(name).c_str(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (status != ERROR_SUCCESS) throw RegistryError(MessageOf(status));
}

}  // namespace platform
