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
#include <regex>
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
#include "service/WhiteListFormat.h"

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
    // "WhiteList" + 14 digits, "_2" ... for a second one in the same second, ".txt".
    static const std::regex kCopyName(R"(WhiteList[0-9]{14}(_[0-9]+)?\.txt)");
    if (std::regex_match(name, kCopyName)) copies.push_back(entry.path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// The lines of a dated copy, without its byte-order mark and line ends.
std::vector<std::string> CopyLines(const std::filesystem::path& copy) {
  std::ifstream in(copy, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The cameras read a plate without regard to letter case.
bool SamePlate(const std::string& a, const std::string& b) {
  return platform::AsciiLower(a) == platform::AsciiLower(b);
}

// The lines of `list` that pair `plate` with a card number.
std::vector<std::string> PlateLines(const std::vector<std::string>& list,
                                    const std::string& plate) {
  std::vector<std::string> found;
  for (const auto& line : list) {
    auto comma = line.rfind(',');
    if (comma != std::string::npos && SamePlate(line.substr(0, comma), plate)) {
      found.push_back(line);
    }
  }
  return found;
}

bool CopyHolds(const std::filesystem::path& copy, const std::string& line) {
  auto lines = CopyLines(copy);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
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

// Exit status: 0 every camera lets it in, 1 not, 2 bad input or Biostar2 unreachable.
enum WhyExit { kLetIn = 0, kNotLetIn = 1, kCannotTell = 2 };

int WhyPlate(const Arguments& given) {
  Arguments args = given;
  std::string db_path = TakeDatabasePath(args);
  if (args.size() != 1) throw Refusal("why takes one plate");
  const std::string plate = platform::TrimBlanks(args[0]);
  if (plate.empty()) throw Refusal("the plate is empty");
  for (unsigned char c : plate) {
    if (c < 0x20 || c == 0x7F) throw Refusal("the plate holds control characters");
  }
  if (plate.find(',') != std::string::npos) {
    throw Refusal("a plate holds no comma: one plate at a time");
  }
  common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  common::FillPlateFieldNames();
  if (!ServiceKeyExists(common::ConfigKeyName)) {
    throw Refusal("the configuration key " + common::ConfigKeyName + " does not exist");
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto no = [](const std::string& line) { std::cout << "  NO   " << line << "\n"; };
  auto yes = [](const std::string& line) { std::cout << "  yes  " << line << "\n"; };
  std::cout << "Plate \"" << LogText(plate) << "\"\n\nBiostar2:\n";

  // --- Biostar2: who holds the plate, with which card, in which group.
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, false);
  TBiostarLogin login = ReadBiostarLogin(*reg);
  common::TDM_Comuns comuns;
  std::set<std::string> expected_numbers;  // the card numbers of the holders in group 1
  std::vector<Holder> holders;
  bool biostar_answered = false;
  bool biostar_gives_it = false;  // a holder in group 1, read by the service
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
        if (!common::IsPlateField(field.Id())) continue;
        auto plates = SplitPlates(field.Name());
        if (std::none_of(plates.begin(), plates.end(),
                         [&plate](const std::string& p) { return SamePlate(p, plate); })) {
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
        biostar_gives_it = true;
      } else {
        no(who + " is not in group 1 (group \"" + LogText(full.UserGroup.Name()) +
           "\"): the whitelist takes group 1 only");
      }
    }
    api.Logout(response);
    biostar_answered = true;
  } catch (const std::exception& e) {
    no("Biostar2 cannot be asked: " + ClassifyBiostarFailure(e.what()).reason);
  }

  // --- The published whitelist and its dated copies.
  std::cout << "\nWhitelist:\n";
  std::error_code ec;
  if (!std::filesystem::exists(platform::Utf8Path(db_path), ec)) {
    no(db_path + " does not exist: nothing is published");
    std::cout << "\nResult: NOT let in: nothing is published\n";
    return biostar_answered ? kNotLetIn : kCannotTell;
  }
  common::TdmDDBB db;
  db.connectar(db_path);
  std::vector<std::string> published{std::string(kWhiteListFirstLine)};
  db.GetWhiteList(published);
  const std::vector<std::string> lines = PlateLines(published, plate);
  std::string digest;
  std::int64_t published_ms = 0;
  std::map<int, Delivery> deliveries;
  ReadDeliveries(db_path, digest, published_ms, deliveries);
  auto copies = DatedCopies(platform::Utf8Path(db_path).parent_path());
  if (lines.empty())
    no("not on the published whitelist (" + std::to_string(published.size() - 1) +
       " plates, published " + LocalTimeText(published_ms) + ")");
  for (const auto& line : lines) {
    std::string number = line.substr(line.rfind(',') + 1);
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
  if (!lines.empty() && biostar_answered && !biostar_gives_it) {
    std::cout << "       (Biostar2 no longer gives it: the next publication removes it)\n";
  }

  // --- Each camera, by the list it holds: the published one or an older dated copy.
  std::map<std::string, std::filesystem::path> copy_of_digest;
  auto find_copy = [&](const std::string& held) -> const std::filesystem::path* {
    if (copy_of_digest.empty()) {
      for (const auto& copy : copies) copy_of_digest[ListDigest(CopyLines(copy))] = copy;
    }
    auto found = copy_of_digest.find(held);
    return found == copy_of_digest.end() ? nullptr : &found->second;
  };
  std::cout << "\nCameras:\n";
  int count = 0, letting_in = 0;
  for (const TCameraAccess& c : CameraRows(db)) {
    ++count;
    std::string name = "camera " + std::to_string(c.id) + " " + LogText(c.comm_ip);
    auto found = deliveries.find(c.id);
    if (found == deliveries.end() || found->second.digest.empty()) {
      no(name + " has never loaded a whitelist");
      continue;
    }
    const Delivery& d = found->second;
    std::string failures;
    if (d.failures > 0) {
      failures = "; failed " + std::to_string(d.failures) +
                 " time(s) in a row, last: " + LogText(d.last_error);
    }
    if (d.fingerprint != c.Fingerprint()) {
      // Another address or access may be another device: what it holds is not known.
      no(name +
         " does not hold the published whitelist: its fields changed since it loaded a "
         "list" +
         failures);
      continue;
    }
    if (d.digest == digest) {
      if (lines.empty()) {
        no(name + " holds the published whitelist, which lacks the plate");
      } else {
        ++letting_in;
        yes(name + " holds the published whitelist (loaded " + LocalTimeText(d.last_success_ms) +
            ")");
      }
      continue;
    }
    const std::filesystem::path* copy = find_copy(d.digest);
    if (copy == nullptr) {
      no(name +
         " does not hold the published whitelist: it holds an older list of which no "
         "dated copy is left" +
         failures);
      continue;
    }
    std::string older = "an older list (logs/" + platform::PathUtf8(copy->filename()) + ")";
    if (PlateLines(CopyLines(*copy), plate).empty()) {
      no(name + " does not hold the published whitelist: it holds " + older +
         ", which lacks the plate" + failures);
    } else {
      ++letting_in;
      yes(name + " holds " + older + ", which has the plate, not the published whitelist" +
          failures);
    }
  }
  db.desconnectar();
  if (count == 0) no("no camera is configured");
  const bool everywhere = count > 0 && letting_in == count;
  std::string result = everywhere       ? "every camera would let it in"
                       : letting_in > 0 ? "NOT let in everywhere"
                                        : "NOT let in by any camera";
  if (!everywhere && biostar_answered && holders.empty()) result += ": no user holds it";
  std::cout << "\nResult: " << result << "\n";
  if (!biostar_answered) return kCannotTell;
  return everywhere ? kLetIn : kNotLetIn;
}

// Bad input is told apart from a plate that is not let in.
int Why(const Arguments& args) {
  try {
    return WhyPlate(args);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << LogText(e.what()) << "\n";
    return kCannotTell;
  }
}

const Registration registration{
    {"why", "PLATE [--db DB]", "tell whether the cameras let a plate in, and why not",
     "Follows one plate from Biostar2 to the gate: the users who hold it and in which\n"
     "field, the card number derived from the user id and whether the user holds it,\n"
     "whether the user is in group 1, whether the plate is on the published whitelist\n"
     "and since which dated copy, and for each camera whether the list it holds (the\n"
     "published one or an older dated copy) has the plate. Plates match as the cameras\n"
     "read them, without regard to letter case. Reads Biostar2, the registry and\n"
     "DDBB.db; writes nothing.\n\n"
     "Exit status: 0 every camera lets it in, 1 not, 2 bad input or Biostar2 unreachable.\n",
     Why}};

}  // namespace
}  // namespace kivra_setup
