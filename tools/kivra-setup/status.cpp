// kivra-setup status: the service's status.json for a person, and for a
// monitoring system in the plugin convention: the first line is the summary,
// the exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. It reads status.json
// only, so a member of the service's group can run it.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "api_client/Json.h"
#include "command.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace kivra_setup {
namespace {

using api_client::JsonValue;

enum Severity { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

const char* SeverityName(int severity) {
  static const char* const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  return names[severity];
}

// The installed package's service folder, for callers who cannot read the registry.
constexpr const char* kPackageFolder = "/var/lib/kivra-orvane/";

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

bool False(const JsonValue& doc, const char* path) {
  const JsonValue* v = doc.FindValue(path);
  return v != nullptr && v->kind() == JsonValue::Kind::False;
}

// The status file, or the reason there is none to read.
std::filesystem::path StatusFile(const Arguments& args, std::string& missing_folder) {
  std::error_code ec;
  if (!args.empty()) {
    std::filesystem::path named = platform::Utf8Path(args[0]);
    if (std::filesystem::is_directory(named, ec)) return named / "status.json";
    // A name that is not there: a folder unless it names a file in one that is.
    if (!std::filesystem::exists(named, ec) &&
        (named.extension() != ".json" ||
         !std::filesystem::is_directory(named.parent_path().empty() ? "." : named.parent_path(),
                                        ec))) {
      missing_folder = platform::PathUtf8(named);
    }
    return named;
  }
  std::string folder;
  try {
    folder = ServiceFolder();
  } catch (const std::exception&) {
    // The registry is the service account's alone; its group still reads the status.
  }
  std::filesystem::path base = platform::Utf8Path(folder.empty() ? kPackageFolder : folder);
  if (!std::filesystem::exists(base, ec)) missing_folder = platform::PathUtf8(base);
  return base / "status.json";
}

// The file's text, or the reason it cannot be had.
bool ReadWhole(const std::filesystem::path& file, const std::string& missing_folder,
               std::string& text, std::string& why) {
  if (!missing_folder.empty()) {
    why = "the folder " + missing_folder + " does not exist";
    return false;
  }
  std::error_code error = platform::ReadWholeFile(file, text);
  if (!error) return true;
  why = error == std::errc::no_such_file_or_directory
            ? "no status yet: " + platform::PathUtf8(file) + " does not exist"
            : "cannot read " + platform::PathUtf8(file) + ": " + error.message();
  return false;
}

struct Findings {
  std::vector<std::string> by_severity[4];
  void Add(Severity s, std::string what) { by_severity[s].push_back(std::move(what)); }
  int Worst() const {
    for (int s : {kUnknown, kCritical, kWarning}) {
      if (!by_severity[s].empty()) return s;
    }
    return kOk;
  }
};

void Judge(const JsonValue& doc, Findings& f) {
  bool not_ready = False(doc, "ready");
  if (not_ready) f.Add(kCritical, "not ready: " + Text(doc, "not_ready"));

  const JsonValue* sync = doc.Get("synchronisation");
  bool ran = sync != nullptr && sync->IsObject();
  if (ran && True(doc, "synchronisation.failed")) {
    std::string error = Text(doc, "synchronisation.last_error");
    f.Add(kCritical, error.rfind("Configuration:", 0) == 0
                         ? "not configured: " + error
                         : "the last synchronisation failed: " + error);
  }
  if (!ran && !not_ready) f.Add(kUnknown, "the service has not run yet");
  // Users whose step failed do not hold their card: the site is not as it should be.
  if (ran && !True(doc, "synchronisation.failed") && Text(doc, "synchronisation.errors") != "0" &&
      Text(doc, "synchronisation.errors") != "-") {
    const std::string errors = Text(doc, "synchronisation.errors");
    f.Add(kWarning, errors + (errors == "1" ? " user" : " users") +
                        " failed in the last synchronisation (last: " +
                        Text(doc, "synchronisation.last_error") + ")");
  }
  if (True(doc, "publication.failed")) {
    f.Add(kCritical, "the last publication failed: " + Text(doc, "publication.last_error"));
  }
  if (True(doc, "publication.held")) {
    std::string held = "a new whitelist is held: " + Text(doc, "publication.held_reason");
    if (std::string digest = Text(doc, "publication.held_digest"); !digest.empty()) {
      held += " (list " + digest + ")";
    }
    f.Add(kWarning, held);
  }

  const JsonValue* cameras = doc.Get("cameras");
  std::vector<std::string> behind;
  int count = 0;
  if (cameras != nullptr && cameras->IsArray()) {
    for (const JsonValue& c : cameras->Items()) {
      ++count;
      if (True(c, "holds_current_list")) continue;
      std::string line = "camera " + Text(c, "id") + " " + Text(c, "address") +
                         " does not hold the current whitelist";
      if (Text(c, "failures_in_a_row") != "0") {
        line += " (" + Text(c, "failures_in_a_row") +
                " failures in a row: " + Text(c, "last_error") + ")";
      }
      behind.push_back(line);
    }
  }
  bool published =
      !Text(doc, "publication.digest").empty() && Text(doc, "publication.digest") != "-";
  if (ran && !published && !True(doc, "publication.failed")) {
    f.Add(kUnknown, "no whitelist published yet");
  }
  if (ran && published) {
    if (count == 0) {
      f.Add(kCritical, "no camera holds the whitelist: none is configured");
    } else if (static_cast<int>(behind.size()) == count) {
      f.Add(kCritical, "no camera holds the current whitelist");
      for (auto& line : behind) f.Add(kCritical, std::move(line));
    } else {
      for (auto& line : behind) f.Add(kWarning, std::move(line));
    }
  }

  if (std::string problem = Text(doc, "trusted_certificate_problem"); problem != "-") {
    f.Add(kWarning, problem);
  }

  std::string stream = Text(doc, "event_stream.state");
  if (stream == "not connected" || stream == "connection lost") {
    f.Add(kWarning, "the event stream is down since " + Text(doc, "event_stream.since") + ":" +
                        Text(doc, "event_stream.detail"));
  }
}

std::string Summary(const JsonValue& doc, const Findings& f) {
  int worst = f.Worst();
  std::string line = std::string("KIVRA ") + SeverityName(worst) + " - ";
  if (worst == kOk) {
    const JsonValue* cameras = doc.Get("cameras");
    std::size_t count = cameras != nullptr && cameras->IsArray() ? cameras->Items().size() : 0;
    return line + std::to_string(count) + (count == 1 ? " camera holds" : " cameras hold") +
           " the whitelist of " + Text(doc, "publication.plates") +
           (Text(doc, "publication.plates") == "1" ? " plate" : " plates") + " published " +
           Text(doc, "publication.time");
  }
  const auto& items = f.by_severity[worst];
  for (std::size_t i = 0; i < items.size(); ++i) line += (i == 0 ? "" : "; ") + items[i];
  return line;
}

void PrintDetails(const JsonValue& doc, const Findings& f) {
  for (int s : {kCritical, kWarning}) {
    // The worst ones are in the summary already.
    if (s == f.Worst()) continue;
    for (const auto& item : f.by_severity[s]) std::cout << SeverityName(s) << ": " << item << "\n";
  }
  std::cout << "Service " << Text(doc, "version") << ", started " << Text(doc, "started") << "\n";
  if (const JsonValue* sync = doc.Get("synchronisation"); sync != nullptr && sync->IsObject()) {
    // Counted as the run's log line counts them.
    std::cout << "Synchronisation: " << Text(doc, "synchronisation.start") << " to "
              << Text(doc, "synchronisation.end") << ", " << Text(doc, "synchronisation.users")
              << " users listed: " << Text(doc, "synchronisation.users_ok") << " read OK, "
              << Text(doc, "synchronisation.users_not_read") << " not read (unchanged), "
              << Text(doc, "synchronisation.errors") << " failed; "
              << Text(doc, "synchronisation.cards_created") << " cards created, "
              << Text(doc, "synchronisation.cards_assigned") << " assigned\n";
    std::string error = Text(doc, "synchronisation.last_error");
    if (!error.empty() && !True(doc, "synchronisation.failed")) {
      std::cout << "  last error: " << error << "\n";
    }
  } else {
    std::cout << "Synchronisation: not run yet\n";
  }
  // Before the first publication there is no dated copy to name.
  std::string copy = Text(doc, "publication.dated_copy");
  if (copy.empty()) copy = "-";
  std::cout << "Whitelist: " << Text(doc, "publication.plates") << " plates published "
            << Text(doc, "publication.time") << ", copy " << copy << "\n";
  if (const JsonValue* cameras = doc.Get("cameras"); cameras != nullptr && cameras->IsArray()) {
    for (const JsonValue& c : cameras->Items()) {
      bool holds = True(c, "holds_current_list");
      std::cout << "Camera " << Text(c, "id") << " " << Text(c, "address") << ": "
                << (holds ? "holds the current list" : "does NOT hold the current list")
                << ", last success " << Text(c, "last_success") << "\n";
    }
  }
  if (doc.Get("event_stream") != nullptr && !doc.Get("event_stream")->IsNull()) {
    std::cout << "Event stream: " << Text(doc, "event_stream.state")
              << Text(doc, "event_stream.detail") << " since " << Text(doc, "event_stream.since")
              << "\n";
  }
  std::cout << "Next run: " << Text(doc, "next_run") << "\n";
}

bool TakeJson(Arguments& args) {
  bool json = false;
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--json") {
      json = true;
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  return json;
}

// With --json a monitor gets JSON whatever happens: the UNKNOWN and its reason.
int Unknown(bool json, const std::string& why) {
  if (json) {
    api_client::JsonBuilder b;
    b.StartObject().Key("kivra_status").String("UNKNOWN").Key("reason").String(why).EndObject();
    std::cout << b.str() << "\n";
  } else {
    std::cout << "KIVRA UNKNOWN - " << platform::LogText(why) << "\n";
  }
  return kUnknown;
}

int StatusOf(Arguments args, bool json) {
  if (args.size() > 1) return Unknown(json, "status takes one folder or file at most");
  std::string missing_folder;
  std::filesystem::path file = StatusFile(args, missing_folder);
  std::string text, why;
  if (!ReadWhole(file, missing_folder, text, why)) return Unknown(json, why);
  JsonValue doc;
  try {
    doc = api_client::ParseJson(text);
    if (!doc.IsObject()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    return Unknown(json, "cannot read " + platform::PathUtf8(file) + ": " + e.what());
  }
  Findings findings;
  Judge(doc, findings);
  if (json) {
    std::cout << text;
    if (!text.empty() && text.back() != '\n') std::cout << "\n";
    return findings.Worst();
  }
  std::cout << Summary(doc, findings) << "\n";
  PrintDetails(doc, findings);
  return findings.Worst();
}

// Whatever goes wrong, a monitor must read UNKNOWN, not a failure of its own.
int Status(const Arguments& given) {
  Arguments args = given;
  bool json = TakeJson(args);
  try {
    return StatusOf(args, json);
  } catch (const std::exception& e) {
    return Unknown(json, e.what());
  }
}

const Registration registration{
    {"status", "[--json] [SERVICE-FOLDER | STATUS-FILE]",
     "the service's last runs and cameras, for a person or a monitor",
     "Reads status.json (of the installed service's folder, else /var/lib/kivra-orvane)\n"
     "and prints a summary line as monitoring systems show it, then the details;\n"
     "--json prints the file itself, or where there is none to read\n"
     "{\"kivra_status\":\"UNKNOWN\",\"reason\":...}; the exit status is the same.\n\n"
     "Exit status (the monitoring-plugin convention):\n"
     "  0 OK        every camera holds the current whitelist\n"
     "  1 WARNING   a camera does not hold it, a new list is held, the event stream is down,\n"
     "              users failed in the last synchronisation\n"
     "  2 CRITICAL  not configured or not ready, the last run failed, no camera holds it\n"
     "  3 UNKNOWN   no status yet, no whitelist published yet, or the file cannot be read\n"
     "              (the summary says which)\n",
     Status}};

}  // namespace
}  // namespace kivra_setup
