// check: whether the site works, one line per check: the configuration values,
// the login to Biostar2 and each camera's FTP folder and HTTP interface.
// Nothing is written but a test file on each camera, removed again (none with
// --no-write): no list, no load request, no card.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "api_client/Kivra_API.h"
#include "camera_input.h"
#include "camera_probe.h"
#include "command.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "common/DDBB.h"
#include "common/Utf8.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "service/BiostarFailure.h"
#include "service/LogText.h"
#include "service/ServiceCycles.h"

namespace kivra_setup {
namespace {

enum Outcome { kOk = 0, kWarn = 1, kFail = 2 };

// Rows of the user listing that check reads to see what they carry.
constexpr int kListingSample = 50;

class Report {
 public:
  void Line(Outcome outcome, const std::string& what, const std::string& detail) {
    static const char* const names[] = {"OK  ", "WARN", "FAIL"};
    std::cout << names[outcome] << "  " << what << (detail.empty() ? "" : ": ") << detail << "\n";
    if (outcome > worst_) worst_ = outcome;
  }
  int Worst() const { return worst_; }

 private:
  int worst_ = kOk;
};

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// An obfuscated password decodes to characters the obfuscation can carry
// (up to U+00FF) and no control character; a password stored as typed does not.
bool DecodesCleanly(const std::string& decoded) {
  if (decoded.empty() || decoded == common::TCrypt::FailureMark()) return false;
  std::u32string chars = common::utf8::DecodeLenient(decoded);
  for (char32_t c : chars) {
    if (c < 0x20 || c > 0xFF || c == 0x7F) return false;
  }
  return true;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// An integer value: its number, or nullopt with the reason reported.
std::optional<int> Integer(common::TAPIRegistry& reg, Report& report, const std::string& name,
                           Outcome when_missing, const std::string& missing_means) {
  if (!reg.ValueExists(name)) {
    report.Line(when_missing, Quoted(name), "missing: " + missing_means);
    return std::nullopt;
  }
  try {
    return reg.ReadInteger(name);
  } catch (const std::exception& e) {
    report.Line(kFail, Quoted(name), e.what());
    return std::nullopt;
  }
}

void CheckRange(common::TAPIRegistry& reg, Report& report, const std::string& name, int low,
                int high, Outcome outside, const std::string& missing_means,
                const std::string& unit) {
  auto value = Integer(reg, report, name, missing_means.empty() ? kFail : kOk,
                       missing_means.empty() ? "the service cannot run the task" : missing_means);
  if (!value) return;
  if (*value < low || *value > high) {
    report.Line(outside, Quoted(name),
                std::to_string(*value) + " is outside " + std::to_string(low) + " to " +
                    std::to_string(high) + unit);
  } else {
    report.Line(kOk, Quoted(name), std::to_string(*value) + unit);
  }
}

// False when a login cannot be tried; `not_encoded` when the password is stored as typed.
bool CheckConnection(common::TAPIRegistry& reg, Report& report, TBiostarLogin& login,
                     bool& not_encoded) {
  login = ReadBiostarLogin(reg);
  bool usable = true;
  std::string problem = BiostarLoginProblem(login);
  if (problem.find("kivra-api-url") != std::string::npos) {
    report.Line(kFail, "\"kivra-api-url\"", problem.substr(problem.find(':') + 2));
    usable = false;
  } else {
    report.Line(kOk, "\"kivra-api-url\"", login.url);
  }
  if (login.userid.empty()) {
    report.Line(kFail, "\"kivra-userid\"", "missing or empty");
    usable = false;
  } else {
    report.Line(kOk, "\"kivra-userid\"", LogText(login.userid));
  }
  std::string stored = reg.ReadString("kivra-password");
  if (stored.empty()) {
    report.Line(kFail, "\"kivra-password\"", "missing or empty");
    usable = false;
  } else if (!common::TCrypt::LooksEncoded(stored, common::TCrypt::SecurityKey()) ||
             !DecodesCleanly(login.password)) {
    report.Line(kFail, "\"kivra-password\"",
                "does not decode: it is not stored encoded (store the output of kivra-setup "
                "encode-password), or the programs were built with another key");
    not_encoded = true;
  } else {
    report.Line(kOk, "\"kivra-password\"", "decodes");
  }
  if (!login.proxy.empty()) {
    std::string lower = platform::AsciiLower(login.proxy);
    bool scheme = lower.find("://") == std::string::npos || lower.rfind("http://", 0) == 0 ||
                  lower.rfind("https://", 0) == 0 || lower.rfind("socks", 0) == 0;
    report.Line(scheme ? kOk : kWarn, "\"kivra-api-proxy\"",
                scheme ? login.proxy : login.proxy + ": not an http, https or socks proxy");
  }
  return usable;
}

void CheckSchedule(common::TAPIRegistry& reg, Report& report) {
  const std::string task = "refresh-whitelist";
  CheckRange(reg, report, task + "-timer-periodically-start-time", 0, 1439, kFail, "",
             " (minute of the day)");
  CheckRange(reg, report, task + "-timer-periodically-repetitions", 1, 1440, kFail, "",
             " (minutes between runs)");
  std::string description = reg.ReadString(task + "-timer-periodically-descripcio");
  report.Line(description.empty() ? kWarn : kOk, Quoted(task + "-timer-periodically-descripcio"),
              description.empty() ? "empty: the log's lines name no task" : LogText(description));
}

void CheckRules(common::TAPIRegistry& reg, Report& report) {
  int n = 1;
  for (;; ++n) {
    std::string header = platform::TrimBlanks(reg.ReadString("IdHeader_" + std::to_string(n)));
    std::string number = reg.ReadString("IdConversionNum_" + std::to_string(n));
    if (header.empty()) {
      if (!number.empty()) {
        report.Line(kWarn, Quoted("IdConversionNum_" + std::to_string(n)),
                    "set without \"IdHeader_" + std::to_string(n) +
                        "\": this rule and the ones after it are not used");
      }
      break;
    }
    std::string rule =
        "rule " + std::to_string(n) + " \"" + LogText(header) + "\" -> \"" + LogText(number) + "\"";
    if (!number.empty() && (!AllDigits(number) || number.size() > 2)) {
      report.Line(kFail, Quoted("IdConversionNum_" + std::to_string(n)),
                  rule + ": at most two digits");
    } else {
      report.Line(kOk, "\"IdHeader_" + std::to_string(n) + "\"", rule);
    }
  }
}

void CheckOtherValues(common::TAPIRegistry& reg, Report& report) {
  CheckRange(reg, report, TKivraCycles::kGuardPercentKey, 0, 100, kWarn, "50 holds", "%");
  CheckRange(reg, report, TKivraCycles::kGuardAcceptKey, 0, 1, kWarn, "0 holds", "");
  CheckRange(reg, report, "event-sync", 0, 1, kWarn, "1 holds: the event stream is followed", "");
}

// The codes of the event type values, with their stored selection.
std::vector<std::pair<std::int64_t, int>> SelectedEventTypes(common::TAPIRegistry& reg,
                                                             Report& report) {
  std::vector<std::pair<std::int64_t, int>> codes;
  for (const auto& name : reg.GetValueNames()) {
    std::string lower = platform::AsciiLower(name);
    if (lower.rfind("event_type_", 0) != 0) continue;
    std::string code = name.substr(11);
    int value = -1;
    try {
      value = reg.ReadInteger(name);
    } catch (const std::exception&) {
    }
    if (!AllDigits(code) || code.size() > 9 || (value != 0 && value != 1)) {
      report.Line(kWarn, Quoted(name), "not an event type code with 0 or 1: ignored");
      continue;
    }
    codes.emplace_back(std::stoll(code), value);
  }
  return codes;
}

// What the rows of Biostar2's user listing carry decides how a run finds the
// plates and the cards gone; the first rows tell.
void CheckUserListing(api_client::TDM_KivraAPI& api, Report& report) {
  const std::string what = "Biostar2 user listing";
  std::int64_t rows = 0, with_fields = 0, with_cards = 0;
  api_client::TResponse response;
  try {
    api.getUsersParamsEach(response, "limit=" + std::to_string(kListingSample), ListedUserLoad(),
                           [&](const api_client::TUser& user) {
                             ++rows;
                             with_fields += user.HasCustomFields();
                             with_cards += user.HasCards() || user.HasCardCount();
                           });
  } catch (const std::exception& e) {
    report.Line(kWarn, what, LogText(e.what()));
    return;
  }
  if (!response.ok) {
    report.Line(kWarn, what, "refused: " + LogText(response.message));
  } else if (RowsLackCustomFields(rows, with_fields)) {
    report.Line(kWarn, what,
                "its rows carry no custom fields: every run reads each user for its plate, one "
                "request per user");
  } else if (rows > 0 && with_cards == 0) {
    report.Line(kOk, what,
                "its rows show no cards and no card count: users left unread are checked "
                "against the card listing");
  } else {
    report.Line(kOk, what, rows == 0 ? "no users" : "its rows carry the custom fields and cards");
  }
}

void CheckBiostar(common::TAPIRegistry& reg, Report& report, const TBiostarLogin& login,
                  bool not_encoded) {
  api_client::TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(15));
  // The service's own rules: its authorities, its proxy, its trusted certificate.
  ConfigureClient(api, login, reg);
  api_client::TResponse response;
  try {
    api.Login(response, login.url, login.userid, login.password);
  } catch (const std::exception& e) {
    TBiostarFailure failure = ClassifyBiostarFailure(e.what());
    std::string reason = failure.reason;
    if (failure.kind == TBiostarFailureKind::Refused && !response.message.empty()) {
      reason += ": " + LogText(response.message);
    }
    if (not_encoded) reason += "; the stored password is not encoded";
    report.Line(kFail, "Biostar2 login", reason);
    return;
  }
  report.Line(kOk, "Biostar2 login", "accepted for " + LogText(login.userid) + " at " + login.url);
  if (std::string problem = api.PinnedCertificateProblem(); !problem.empty()) {
    report.Line(kWarn, "trusted server certificate", problem);
  }
  try {
    if (EndsOtherSessions(api, login)) {
      report.Line(kWarn, "Biostar2 sessions",
                  std::string(kOneSessionLine) +
                      ": this check ended the service's session (it logs in again at its next "
                      "request); an account of the service's own keeps the two apart");
    } else {
      report.Line(kOk, "Biostar2 sessions", "several sessions per account are allowed");
    }
  } catch (const std::exception& e) {
    report.Line(kWarn, "Biostar2 sessions", "not learned: " + LogText(e.what()));
  }

  try {
    api_client::TWiegandFormats formats;
    api.getWiegandFormats(response, formats);
    if (!reg.ValueExists("wiegand_format")) {
      report.Line(kWarn, "\"wiegand_format\"", "missing: no card is created for a new plate");
    } else {
      std::string id = std::to_string(reg.ReadInteger("wiegand_format"));
      std::string name;
      for (const auto& f : formats.wiegandFormat) {
        if (f.Id() == id) name = f.Name();
      }
      report.Line(name.empty() ? kFail : kOk, "\"wiegand_format\"",
                  name.empty() ? id + " is none of Biostar2's Wiegand formats"
                               : id + " (" + LogText(name) + ")");
    }
  } catch (const std::exception& e) {
    report.Line(kFail, "\"wiegand_format\"", "Biostar2's Wiegand formats: " + LogText(e.what()));
  }

  try {
    const api_client::JsonValue* answer = api.getEventTypes(response);
    std::vector<std::int64_t> known;
    if (const auto* rows = answer->FindValue("EventTypeCollection.rows");
        rows != nullptr && rows->IsArray()) {
      for (const auto& row : rows->Items()) {
        if (const auto* code = row.Get("code"); code != nullptr) {
          known.push_back(api_client::StrToInt(code->Text()));
        }
      }
    }
    for (const auto& [code, selected] : SelectedEventTypes(reg, report)) {
      bool exists = std::find(known.begin(), known.end(), code) != known.end();
      report.Line(exists || selected == 0 ? kOk : kWarn,
                  "\"event_type_" + std::to_string(code) + "\"",
                  std::string(selected ? "selected" : "not selected") +
                      (exists ? "" : ", unknown to Biostar2"));
    }
  } catch (const std::exception& e) {
    report.Line(kWarn, "event types", "Biostar2's event types: " + LogText(e.what()));
  }
  CheckUserListing(api, report);
  try {
    api.Logout(response);
  } catch (const std::exception&) {
  }
}

Outcome FromProbe(const CameraProbe& probe) {
  return probe.outcome == CameraProbe::kOk     ? kOk
         : probe.outcome == CameraProbe::kWarn ? kWarn
                                               : kFail;
}

void CheckCameras(const std::string& db_path, bool write, Report& report) {
  std::error_code ec;
  if (!std::filesystem::exists(platform::Utf8Path(db_path), ec)) {
    report.Line(kFail, "cameras", db_path + " does not exist: no camera gets the whitelist");
    return;
  }
  common::TdmDDBB db;
  db.connectar(db_path);
  int count = 0;
  for (const TCameraAccess& c : CameraRows(db)) {
    int id = c.id;
    ++count;
    std::string name = "camera " + std::to_string(id) + " " + LogText(c.comm_ip);
    bool fields_ok = true;
    for (const auto& [column, value] :
         std::vector<std::pair<const char*, std::string>>{{"comm_ip", c.comm_ip},
                                                          {"rest_port", c.rest_port},
                                                          {"rest_username", c.rest_username},
                                                          {"rest_password", c.rest_password},
                                                          {"ftp_port", c.ftp_port},
                                                          {"ftp_username", c.ftp_username},
                                                          {"ftp_password", c.ftp_password},
                                                          {"ftp_filename", c.ftp_filename}}) {
      try {
        const CameraField& field = FindCameraField(column);
        if (field.password && value.empty()) throw Refusal("the password is empty");
        CheckCameraValue(field, value);
      } catch (const Refusal& e) {
        report.Line(kFail, name + " " + column, LogText(e.what()));
        fields_ok = false;
      }
    }
    if (!fields_ok) continue;
    CameraProbe ftp = ProbeCameraFtp(c, write);
    report.Line(FromProbe(ftp), name + " FTP port " + c.ftp_port, LogText(ftp.detail));
    CameraProbe http = ProbeCameraHttp(c);
    report.Line(FromProbe(http), name + " HTTP port " + c.rest_port, LogText(http.detail));
  }
  db.desconnectar();
  if (count == 0) report.Line(kFail, "cameras", "none in " + db_path);
}

int CheckSite(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  bool write = true;
  if (auto no_write = std::find(args.begin(), args.end(), "--no-write"); no_write != args.end()) {
    write = false;
    args.erase(no_write);
  }
  if (!args.empty()) throw Refusal("\"" + args.front() + "\" is not an option of check");
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Report report;
  if (!ServiceKeyExists(common::ConfigKeyName)) {
    report.Line(kFail, "configuration",
                "the key " + common::ConfigKeyName + " does not exist: the site is not configured");
    CheckCameras(db_path, write, report);
    return report.Worst();
  }
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, false);
  TBiostarLogin login;
  bool not_encoded = false;
  bool usable = CheckConnection(*reg, report, login, not_encoded);
  CheckSchedule(*reg, report);
  CheckRules(*reg, report);
  CheckOtherValues(*reg, report);
  if (usable) {
    CheckBiostar(*reg, report, login, not_encoded);
  } else {
    report.Line(kFail, "Biostar2 login", "not tried: the connection values above are not usable");
  }
  CheckCameras(db_path, write, report);
  const char* verdict[] = {"all checks passed", "warnings", "failures"};
  std::cout << "\nResult: " << verdict[report.Worst()] << "\n";
  return report.Worst();
}

// Exit 1 means warnings here, so an error that ends the check is a failure.
int Check(const Arguments& args) {
  try {
    return CheckSite(args);
  } catch (const std::exception& e) {
    std::cout << "FAIL  check: " << LogText(e.what()) << "\n";
    return kFail;
  }
}

const Registration registration{
    {"check", "[--no-write] [--db DB]", "check every configuration value, Biostar2 and each camera",
     "One line per check, \"OK\", \"WARN\" or \"FAIL\" with the reason: the configuration\n"
     "values (connection, that the password decodes, schedule, Wiegand format, rules,\n"
     "event types), the login to Biostar2, and for each camera its fields, the FTP\n"
     "login and folder, and the HTTP version request. The FTP test goes the way the\n"
     "delivery goes (active mode where passive mode is refused, the file written\n"
     "directly where the rename is refused) and stores a small test file FILE.TEST\n"
     "beside the camera's file, then removes it; a failure names the step. With\n"
     "--no-write nothing is stored: only the login and the folder's list are tried.\n"
     "No list is uploaded or loaded, and nothing else is written.\n\n"
     "Exit status: 0 every check passed, 1 warnings only, 2 a check failed.\n",
     Check}};

}  // namespace
}  // namespace kivra_setup
