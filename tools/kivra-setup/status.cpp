// kivra-setup status: the service's status.json for a person, and an exit
// code for a monitoring system: 0 all is well, 1 a camera lacks the current
// whitelist or the last run failed, 2 no status yet.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "api_client/Json.h"
#include "command.h"
#include "platform/text.h"

namespace {

using api_client::JsonValue;

constexpr int kAllWell = 0;
constexpr int kAttention = 1;
constexpr int kNoStatus = 2;

// Escaped as the log writer escapes it: a camera's or Biostar2's text in the
// file cannot command the administrator's terminal.
std::string Text(const JsonValue& doc, const char* path) {
  const JsonValue* v = doc.FindValue(path);
  return v == nullptr || v->IsNull() ? std::string("-") : platform::LogText(v->Text());
}

bool True(const JsonValue& doc, const char* path) {
  const JsonValue* v = doc.FindValue(path);
  return v != nullptr && v->kind() == JsonValue::Kind::True;
}

// The service's folder: the one named, or the installed service's.
std::filesystem::path StatusFile(const kivra_setup::Arguments& args) {
  if (!args.empty()) {
    std::filesystem::path named = args[0];
    return std::filesystem::is_directory(named) ? named / "status.json" : named;
  }
  std::string folder = kivra_setup::ServiceFolder();
  if (folder.empty()) throw std::runtime_error("the service Kivra_Orvane_Service is not installed");
  return std::filesystem::path(folder) / "status.json";
}

int Status(const kivra_setup::Arguments& args) {
  std::filesystem::path file;
  try {
    file = StatusFile(args);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << platform::LogText(e.what()) << "\n";
    return kNoStatus;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cout << "No status yet: " << file.string() << " does not exist.\n";
    return kNoStatus;
  }
  std::stringstream text;
  text << in.rdbuf();
  JsonValue doc;
  try {
    doc = api_client::ParseJson(text.str());
  } catch (const std::exception& e) {
    std::cout << "No status yet: " << file.string() << " cannot be read ("
              << platform::LogText(e.what()) << ").\n";
    return kNoStatus;
  }

  int result = kAllWell;
  std::cout << "Service " << Text(doc, "version") << ", started " << Text(doc, "started") << "\n";
  if (const JsonValue* sync = doc.Get("synchronisation"); sync != nullptr && !sync->IsNull()) {
    std::cout << "Synchronisation: " << Text(doc, "synchronisation.start") << " to "
              << Text(doc, "synchronisation.end") << ", " << Text(doc, "synchronisation.users")
              << " users read, " << Text(doc, "synchronisation.cards_created") << " cards created, "
              << Text(doc, "synchronisation.cards_assigned") << " assigned, "
              << Text(doc, "synchronisation.errors") << " errors\n";
    if (True(doc, "synchronisation.failed")) {
      std::cout << "  FAILED: " << Text(doc, "synchronisation.last_error") << "\n";
      result = kAttention;
    } else if (Text(doc, "synchronisation.last_error") != "") {
      std::cout << "  last error: " << Text(doc, "synchronisation.last_error") << "\n";
    }
  } else {
    std::cout << "Synchronisation: not run yet\n";
  }
  std::cout << "Whitelist: " << Text(doc, "publication.plates") << " plates published "
            << Text(doc, "publication.time") << ", copy " << Text(doc, "publication.dated_copy")
            << "\n";
  if (True(doc, "publication.failed")) {
    std::cout << "  last run FAILED: " << Text(doc, "publication.last_error") << "\n";
    result = kAttention;
  }
  if (True(doc, "publication.held")) {
    std::cout << "  a new list is HELD: " << Text(doc, "publication.held_reason") << "\n";
  }
  if (const JsonValue* cameras = doc.Get("cameras"); cameras != nullptr && cameras->IsArray()) {
    for (const JsonValue& c : cameras->Items()) {
      bool holds = True(c, "holds_current_list");
      std::cout << "Camera " << Text(c, "id") << " " << Text(c, "address") << ": "
                << (holds ? "holds the current list" : "does NOT hold the current list")
                << ", last success " << Text(c, "last_success");
      if (!holds) {
        std::cout << ", " << Text(c, "failures_in_a_row") << " failures in a row, last error "
                  << Text(c, "last_error");
        result = kAttention;
      }
      std::cout << "\n";
    }
  }
  std::cout << "Next run: " << Text(doc, "next_run") << "\n";
  return result;
}

const kivra_setup::Registration registration{
    {"status", "[SERVICE-FOLDER]", "the service's last runs and cameras, for a person or a monitor",
     "Exit status: 0 all is well, 1 a camera lacks the current whitelist or the last run\n"
     "failed, 2 no status yet.\n",
     Status}};

}  // namespace
