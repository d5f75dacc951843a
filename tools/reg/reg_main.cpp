// reg: query, add and delete values of the machine's registry, in the syntax of
// the Windows tool, so that administrators and scripts can read and change the
// configuration.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_store_posix.h"
#include "platform/system_dir.h"
#include "platform/text.h"
#include "platform/version.h"
#include "reg_args.h"
#include "reg_usage.h"

namespace {

using platform::RegistryStore;
using platform::RegistryValue;
using platform::ValueType;
using reg_tool::Args;
using reg_tool::HelpAsked;
using reg_tool::Usage;

// Serves for a missing key and a missing value alike. It is thrown as a runtime_error, and main
// puts "ERROR: " before it.
const char* const kNotFound = "The system was unable to find the specified registry key or value.";

// A confirmation that could not be given (no terminal) or was refused: nothing changed.
struct NotConfirmed {
  std::string message;
};

std::string Render(const RegistryValue& v) {
  // Names and data are shown escaped: a stored value cannot command the terminal.
  std::string name = v.name.empty() ? "(Default)" : platform::LogText(v.name);
  if (v.type == ValueType::DWord) {
    // Sixteen bytes are ample: "0x", at most eight digits and the closing zero take eleven. The
    // value 255 is shown as 0xff.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", v.dword);
    return "    " + name + "    REG_DWORD    " + hex;
  }
  return "    " + name + "    REG_SZ    " + platform::LogText(v.text);
}

// Only a person at a terminal can confirm; a script must say /f.
void Confirm(const std::string& question) {
  // Returns only after a yes. Every other outcome throws NotConfirmed, so callers can make their
  // change on the very next line without testing a result.
  if (isatty(STDIN_FILENO) != 1) {
    throw NotConfirmed{"ERROR: " + question +
                       "? There is no terminal to confirm it: nothing was changed. Add /f to "
                       "do it without a prompt."};
  }
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (std::getline(std::cin, answer)) {
    answer = platform::AsciiUpper(platform::TrimBlanks(answer));
    if (answer == "Y" || answer == "YES") return;
  }
  throw NotConfirmed{"The operation was canceled by the user."};
}

void QueryKey(RegistryStore& store, const std::string& key, bool recurse) {
  // With recursion each key visited is printed with its values. Without it, only the values of
  // this key are shown, followed by the full paths of its direct subkeys.
  if (recurse) {
    store.Walk(key, [](const std::string& path, const std::vector<RegistryValue>& values) {
      std::cout << "\n" << platform::LogText(path) << "\n";
      for (const auto& v : values) std::cout << Render(v) << "\n";
    });
    return;
  }
  std::cout << "\n" << platform::LogText(key) << "\n";
  for (const auto& v : store.Values(key)) std::cout << Render(v) << "\n";
  auto subkeys = store.SubKeys(key);
  if (!subkeys.empty()) std::cout << "\n";
  for (const auto& sub : subkeys) std::cout << platform::LogText(key + "\\" + sub) << "\n";
}

int Query(const Args& a) {
  RegistryStore store(RegistryStore::Mode::ReadOnly);
  std::string key = platform::NormaliseKeyPath(a.key);
  if (!store.KeyExists(key)) throw std::runtime_error(kNotFound);
  // Tests whether a name was given, not whether it is empty: /ve gives "" and asks for the default
  // value, while no switch at all lists the key.
  if (a.value_name) {
    auto v = store.GetValue(key, *a.value_name);
    if (!v) throw std::runtime_error(kNotFound);
    std::cout << "\n" << platform::LogText(key) << "\n" << Render(*v) << "\n\n";
    return 0;
  }
  QueryKey(store, key, a.subkeys);
  std::cout << "\n";
  return 0;
}

// The type and data are checked before the store is opened for writing, so a syntax error cannot
// leave a key half made.
int Add(const Args& a) {
  RegistryValue v;
  v.name = a.value_name.value_or("");
  std::string data = a.data.value_or("");
  if (a.type == "REG_SZ") {
    v.type = ValueType::String;
    v.text = data;
  } else if (a.type == "REG_DWORD") {
    v.type = ValueType::DWord;
    const char* begin = data.c_str();
    int base = 10;
    // from_chars does not accept a "0x" prefix, so it is stepped over: "0x1F" is read as "1F" in
    // base 16 and gives 31. A bare "0x" stays decimal and is refused at the x.
    if (data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X')) {
      begin += 2;
      base = 16;
    }
    std::uint32_t number = 0;
    const char* end = data.c_str() + data.size();
    auto [ptr, ec] = std::from_chars(begin, end, number, base);
    // ptr must reach the end, which refuses "12abc". The error code catches 4294967296, one above
    // the largest 32-bit value, and empty data is refused too.
    if (data.empty() || ec != std::errc() || ptr != end) throw Usage{"Invalid syntax."};
    v.dword = number;
  } else {
    throw Usage{"Invalid syntax."};
  }
  RegistryStore store(RegistryStore::Mode::ReadWrite);
  std::string key = platform::NormaliseKeyPath(a.key);
  // Asked before CreateKey and SetValue, so a refusal leaves the store unchanged.
  if (a.value_name && !a.force && store.GetValue(key, v.name)) {
    Confirm("Value " + (v.name.empty() ? "(Default)" : v.name) + " exists, overwrite");
  }
  store.CreateKey(key);
  // With neither a name nor data, only the key is created. A name without data stores an empty
  // string for REG_SZ.
  if (a.value_name || a.data) store.SetValue(key, v);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Delete(const Args& a) {
  RegistryStore store(RegistryStore::Mode::ReadWrite);
  std::string key = platform::NormaliseKeyPath(a.key);
  // Checked before any prompt, so nobody is asked to confirm deleting something that is not there.
  if (!store.KeyExists(key)) throw std::runtime_error(kNotFound);
  if (a.value_name) {
    if (!store.GetValue(key, *a.value_name)) throw std::runtime_error(kNotFound);
    if (!a.force) Confirm("Delete the registry value " + *a.value_name);
    store.DeleteValue(key, *a.value_name);
  } else if (a.all_values) {
    // /va removes the values of this key only; the key itself and its subkeys stay. A value name,
    // if given, takes precedence over this switch.
    if (!a.force) Confirm("Delete all values under the registry key " + key);
    for (const auto& v : store.Values(key)) store.DeleteValue(key, v.name);
  } else {
    if (!a.force) Confirm("Permanently delete the registry key " + key);
    store.DeleteKey(key);
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForVersion(argc, argv)) return platform::PrintVersion("kivra-reg");
  std::string operation = argc >= 2 ? platform::AsciiUpper(argv[1]) : "";
  // Worked out before the try so that the Usage handler can use it even when Parse throws. "reg
  // add" alone points to "REG ADD /?", an unknown operation to "REG /?".
  bool known = operation == "QUERY" || operation == "ADD" || operation == "DELETE";
  try {
    platform::RunAsSystemDirOwner();
    Args a = reg_tool::Parse(argc, argv);
    if (a.operation == "QUERY") return Query(a);
    if (a.operation == "ADD") return Add(a);
    if (a.operation == "DELETE") return Delete(a);
    // Parse accepts any word as the operation, so an unknown one followed by a key ends here.
    throw Usage{"Invalid syntax."};
  } catch (const HelpAsked& h) {
    std::cout << reg_tool::UsageText(h.operation);
    return 0;
  } catch (const NotConfirmed& n) {
    std::cerr << n.message << "\n";
  } catch (const Usage& u) {
    std::cerr << "ERROR: " << u.message << "\nType \"REG " << (known ? operation + " " : "")
              << "/?\" for usage.\n";
  } catch (const platform::RegistryError& e) {
    // The choice rests on how the message text begins, so rewording that message in the store
    // would lose the "Access is denied." line.
    std::string what = e.what();
    // Opening for writing fails when the store is not ours to write.
    bool denied = what.find("Registry store") == 0;
    std::cerr << "ERROR: " << (denied ? "Access is denied." : platform::LogText(what)) << "\n";
    if (denied) std::cerr << platform::LogText(what) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << platform::LogText(e.what()) << "\n";
  }
  // The handlers that print an error fall through to here and give 1; only help returns 0 from its
  // handler.
  return 1;
}
