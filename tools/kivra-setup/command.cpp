#include "command.h"

#include <algorithm>
#include <iostream>

#include "common/APIRegistry.h"
#include "platform/console.h"
#include "platform/program_path.h"
#include "platform/registry.h"

namespace kivra_setup {

namespace {

std::vector<Command>& Registered() {
  static std::vector<Command> commands;
  return commands;
}

}  // namespace

Registration::Registration(Command command) { Registered().push_back(std::move(command)); }

std::vector<Command> Commands() {
  std::vector<Command> sorted = Registered();
  std::sort(sorted.begin(), sorted.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  return sorted;
}

std::string CommandUsage(const Command& command) {
  std::string text = "usage: kivra-setup " + command.name;
  if (!command.synopsis.empty()) text += " " + command.synopsis;
  text += "\n\n" + command.summary + "\n";
  if (!command.help.empty()) text += "\n" + command.help;
  if (text.back() != '\n') text += "\n";
  return text;
}

int Refuse(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return 1;
}

std::string ReadSecretLine(const std::string& prompt) {
  platform::EchoOff quiet;
  if (quiet.Active()) std::cerr << prompt << ": " << std::flush;
  std::string line;
  platform::ReadLine(line);
  if (quiet.Active()) {
    quiet.Restore();
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ServiceFolder() {
  platform::TRegistry reg(platform::kKeyRead);
  if (!reg.OpenKeyReadOnly(common::TAPIRegistry::KeyPath("Kivra_Orvane_Service"))) return "";
  std::string path = reg.ReadString("ImagePath");
  if (path.empty()) return "";
  // The service reads its folder the same way: the quoted program path.
  if (path.front() == '"') {
    auto close = path.find('"', 1);
    path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return platform::ProgramFolder(path);
}

bool ServiceKeyExists(const std::string& name) {
  return platform::TRegistry(platform::kKeyRead).KeyExists(common::TAPIRegistry::KeyPath(name));
}

std::optional<std::string> TakeOption(Arguments& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) throw Refusal(name + ": a value is missing");
    std::string value = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i + 2));
    return value;
  }
  return std::nullopt;
}

std::string TakeDatabasePath(Arguments& args) {
  if (auto given = TakeOption(args, "--db")) return *given;
  std::string folder = ServiceFolder();
  if (folder.empty()) {
    throw Refusal("--db: no database named and the service Kivra_Orvane_Service is not installed");
  }
  return folder + "DDBB.db";
}

}  // namespace kivra_setup
