// why PLATE: for one plate, every link from Biostar2 to the gate, each with
// the reason when it is broken: the users who hold it and in which field, the
// card number, group 1, the published whitelist and its dated copies, and the
// cameras that hold that list. Reads only; writes nothing anywhere.
#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "api_client/Kivra_API.h"
#include "camera_probe.h"
#include "command.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Comuns.h"
#include "common/DDBB.h"
#include "platform/path_text.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "service/BiostarFailure.h"
#include "service/LogText.h"
#include "service/ServiceCycles.h"
#include "service/StatusReport.h"

namespace kivra_setup {
namespace {

struct Holder {
  std::string user_id, name, field;
  bool first_field = true;  // the service reads the first plate field only
  std::string first_field_name;
};

// The dated copies of the service folder, oldest first.
std::vector<std::filesystem::path> DatedCopies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> copies;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "logs", ec)) {
    std::string name = platform::PathUtf8(entry.path().filename());
    if (name.rfind("WhiteList", 0) == 0 && name.size() == 27 && name.compare(23, 4, ".txt") == 0) {
      copies.push_back(entry.path());
    }
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

bool CopyHolds(const std::filesystem::path& copy, const std::string& line) {
  std::ifstream in(copy, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("\n" + line + "\r\n") != std::string::npos ||
         text.find("\n" + line + "\n") != std::string::npos;
}

// "WhiteList20261221065706.txt" -> "2026-12-21 06:57:06".
std::string CopyTime(const std::string& name) {
  std::string d = name.substr(9, 14);
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) + ":" +
         d.substr(10, 2) + ":" + d.substr(12, 2);
}

struct Delivery {
  std::string digest, fingerprint, last_error;
  std::int64_t last_success_ms = 0;
  int failures = 0;
};

// The delivery tables, read without writing: absent tables mean nothing was delivered.
void ReadDeliveries(const std::string& db_path, std::string& published_digest,
                    std::int64_t& published_ms, std::map<int, Delivery>& deliveries) {
  sqlite3* db = platform::sqlite::Open(platform::Utf8Path(db_path), false, false, 5000);
  try {
    try {
      platform::sqlite::Statement q(db,
                                    "select digest,time_ms from whitelist_publication where id=1;");
      if (q.Step()) {
        published_digest = q.Text(0);
        published_ms = q.Int(1);
      }
    } catch (const platform::sqlite::Error&) {
    }
    try {
      platform::sqlite::Statement q(db,
                                    "select camera_id,digest,fingerprint,last_error,"
                                    "last_success_ms,failures from camera_delivery;");
      while (q.Step()) {
        Delivery& d = deliveries[static_cast<int>(q.Int(0))];
        d.digest = q.Text(1);
        d.fingerprint = q.Text(2);
        d.last_error = q.Text(3);
        d.last_success_ms = q.Int(4);
        d.failures = static_cast<int>(q.Int(5));
      }
    } catch (const platform::sqlite::Error&) {
    }
  } catch (...) {
    platform::sqlite::Close(db);
    throw;
  }
  platform::sqlite::Close(db);
}

int Why(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  if (args.size() != 1) throw Refusal("why takes one plate");
  const std::string plate = platform::TrimBlanks(args[0]);
  if (plate.empty()) throw Refusal("the plate is empty");
  InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  FillPlateFieldNames();
  if (!ServiceKeyExists(ConfigKeyName)) {
    throw Refusal("the configuration key " + ConfigKeyName + " does not exist");
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool lets_in = true;
  auto no = [&lets_in](const std::string& line) {
    std::cout << "  NO   " << line << "\n";
    lets_in = false;
  };
  auto yes = [](const std::string& line) { std::cout << "  yes  " << line << "\n"; };
  std::cout << "Plate \"" << LogText(plate) << "\"\n\nBiostar2:\n";

  // --- Biostar2: who holds the plate, with which card, in which group.
  auto reg = TAPIRegistry::Create(ConfigKeyName, false);
  TBiostarLogin login = ReadBiostarLogin(*reg);
  TDM_Comuns comuns;
  std::set<std::string> expected_numbers;  // the card numbers of the holders in group 1
  std::vector<Holder> holders;
  std::vector<std::string> other_case;  // the plate in other letter case
  api_client::TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(60));
  ConfigureClient(api, login, *reg);
  api_client::TResponse response;
  try {
    ThrowLoginProblem(login);
    api.Login(response, login.url, login.userid, login.password);
    api_client::TUsers users;
    std::vector<api_client::TUnreadableUser> unreadable;
    api.getUsersParamsList(response, users, "", &unreadable);
    for (const auto& user : users.user) {
      const api_client::TIdName* first = FirstPlateField(user);
      for (const auto& field : user.CampsAfegits) {
        if (!IsPlateField(field.Id())) continue;
        auto plates = SplitPlates(field.Name());
        if (std::find(plates.begin(), plates.end(), plate) == plates.end()) {
          // The cameras compare the text as it is: a plate typed in other letter case is another.
          for (const auto& other : plates) {
            if (platform::AsciiLower(other) == platform::AsciiLower(plate)) {
              other_case.push_back("user " + LogText(user.UserId()) + " (" + LogText(user.Name()) +
                                   ") holds \"" + LogText(other) + "\" in field \"" +
                                   LogText(field.Id()) + "\": the letter case differs");
            }
          }
          continue;
        }
        holders.push_back({user.UserId(), user.Name(), field.Id(), &field == first,
                           first != nullptr ? first->Id() : ""});
      }
    }
    api_client::TUsers group;
    api.getUsersList(response, group, 1);
    std::set<std::string> in_group;
    for (const auto& user : group.user) in_group.insert(user.UserId());

    if (holders.empty()) no("no Biostar2 user holds the plate in a plate field");
    for (const auto& line : other_case) std::cout << "  note " << line << "\n";
    for (const auto& h : holders) {
      std::string who = "user " + LogText(h.user_id) + " (" + LogText(h.name) + ")";
      std::cout << "  " << who << ", field \"" << LogText(h.field) << "\"\n";
      if (!h.first_field) {
        no(who + ": the service reads only the first plate field, \"" +
           LogText(h.first_field_name) + "\"");
        continue;
      }
      std::string number = comuns.CardNumber(h.user_id);
      api_client::TUser full;
      api.getUser(response, full, h.user_id);
      bool holds_card = std::any_of(full.Cards.begin(), full.Cards.end(),
                                    [&number](const auto& c) { return c.CardId() == number; });
      // The whitelist pairs the plate with the derived number whether or not the card exists.
      if (holds_card) {
        yes(who + " holds the card " + number + " derived from the user id");
      } else {
        std::cout << "  note " << who << " does not hold the card " << number
                  << " derived from the user id: the next synchronisation creates and assigns it\n";
      }
      if (in_group.count(h.user_id) != 0) {
        yes(who + " is in group 1");
        expected_numbers.insert(number);
      } else {
        no(who + " is not in group 1 (group \"" + LogText(full.UserGroup.Name()) +
           "\"): the whitelist takes group 1 only");
      }
    }
    api.Logout(response);
  } catch (const std::exception& e) {
    no("Biostar2 cannot be asked: " + ClassifyBiostarFailure(e.what()).reason);
  }

  // --- The published whitelist and its dated copies.
  std::cout << "\nWhitelist:\n";
  std::error_code ec;
  if (!std::filesystem::exists(platform::Utf8Path(db_path), ec)) {
    no(db_path + " does not exist: nothing is published");
    std::cout << "\nResult: the cameras would NOT let it in\n";
    return 1;
  }
  TdmDDBB db;
  db.connectar(db_path);
  std::vector<std::string> published;
  db.GetWhiteList(published);
  std::vector<std::string> lines;
  for (const auto& line : published) {
    if (line.rfind(plate + ",", 0) == 0) lines.push_back(line);
  }
  std::string digest;
  std::int64_t published_ms = 0;
  std::map<int, Delivery> deliveries;
  ReadDeliveries(db_path, digest, published_ms, deliveries);
  auto copies = DatedCopies(platform::Utf8Path(db_path).parent_path());
  if (lines.empty())
    no("not on the published whitelist (" + std::to_string(published.size()) +
       " plates, published " + LocalTimeText(published_ms) + ")");
  for (const auto& line : lines) {
    std::string number = line.substr(plate.size() + 1);
    // The oldest copy of the run of copies, up to the newest, that all hold the line.
    std::string since;
    for (auto it = copies.rbegin(); it != copies.rend() && CopyHolds(*it, line); ++it) {
      since = platform::PathUtf8(it->filename());
    }
    std::string when =
        since.empty() ? "in no dated copy"
                      : "since the publication of " + CopyTime(since) + " (logs/" + since + ")";
    yes("on the published whitelist as \"" + LogText(line) + "\", " + when);
    if (!expected_numbers.empty() && expected_numbers.count(number) == 0) {
      std::cout << "       (Biostar2 now gives another card number: the next publication "
                   "changes it)\n";
    }
  }
  if (!lines.empty() && holders.empty()) {
    std::cout << "       (no user holds it any more: the next publication removes it)\n";
  }

  // --- The cameras that hold that list.
  std::cout << "\nCameras:\n";
  int count = 0;
  for (const TCameraAccess& c : CameraRows(db)) {
    int id = c.id;
    ++count;
    std::string name = "camera " + std::to_string(id) + " " + LogText(c.comm_ip);
    auto found = deliveries.find(id);
    if (found == deliveries.end() || found->second.digest.empty()) {
      no(name + " has never loaded a whitelist");
    } else if (found->second.digest != digest || found->second.fingerprint != c.Fingerprint()) {
      const Delivery& d = found->second;
      std::string reason = found->second.fingerprint != c.Fingerprint() && d.digest == digest
                               ? "its fields changed since it loaded the list"
                               : "it holds an older list";
      if (d.failures > 0) {
        reason += "; failed " + std::to_string(d.failures) +
                  " time(s) in a row, last: " + LogText(d.last_error);
      }
      no(name + " does not hold the published whitelist: " + reason);
    } else if (lines.empty()) {
      no(name + " holds the published whitelist, which lacks the plate");
    } else {
      yes(name + " holds the published whitelist (loaded " +
          LocalTimeText(found->second.last_success_ms) + ")");
    }
  }
  db.desconnectar();
  if (count == 0) no("no camera is configured");
  std::cout << "\nResult: " << (lets_in ? "every camera would let it in" : "NOT let in everywhere")
            << "\n";
  return lets_in ? 0 : 1;
}

const Registration registration{
    {"why", "PLATE [--db DB]", "tell whether the cameras let a plate in, and why not",
     "Follows one plate from Biostar2 to the gate: the users who hold it and in which\n"
     "field, the card number derived from the user id and whether the user holds it,\n"
     "whether the user is in group 1, whether the plate is on the published whitelist\n"
     "and since which dated copy, and which cameras hold that list. Reads Biostar2,\n"
     "the registry and DDBB.db; writes nothing.\n\n"
     "Exit status: 0 every camera would let it in, 1 otherwise.\n",
     Why}};

}  // namespace
}  // namespace kivra_setup
