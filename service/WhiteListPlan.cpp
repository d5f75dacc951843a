#include <set>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "platform/cancellation.h"
#include "service/ServiceCycles.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;

void ForEachWhiteListPair(const TUser& user,
                          const std::vector<std::pair<std::string, std::string>>& id_rules,
                          const std::function<void(const std::string&, const std::string&)>& add,
                          const std::function<void(const std::string&)>& log) {
  const auto* plate = FirstPlateField(user);
  if (plate == nullptr) return;
  std::string number;
  std::vector<std::string> left_out;
  for (const auto& piece : SplitPlates(plate->Name())) {
    if (!PlateFitsWhiteList(piece)) {
      left_out.push_back(piece);
      continue;
    }
    if (number.empty())
      number = common::DigitsOfUserId(common::ApplyIdRules(user.UserId(), id_rules));
    add(piece, number);
  }
  if (!left_out.empty()) log(LeftOutPlatesLine(user.UserId(), left_out));
}

std::string PlatesForLog(const std::string& value, std::vector<std::string>& left_out) {
  std::string shown;
  for (const auto& piece : SplitPlates(value)) {
    if (!PlateFitsWhiteList(piece)) {
      left_out.push_back(piece);
    } else {
      shown += (shown.empty() ? "" : ", ") + piece;
    }
  }
  return left_out.empty() ? value : shown;
}

void TKivraCycles::ForEachPlateUser(api_client::TDM_KivraAPI& api, TResponse& response,
                                    const api_client::TUserVisitor& each) {
  std::int64_t rows = 0, rows_with_fields = 0;
  // Users whose rows carried no custom fields while no row did.
  std::vector<std::string> unread;
  api.getUsersEach(response, 1, PlateUserLoad(), [&](TUser& user) {
    ++rows;
    if (user.HasCustomFields()) {
      ++rows_with_fields;
      unread.clear();
    } else if (rows_with_fields == 0) {
      if (!user.UserId().empty()) unread.push_back(user.UserId());
      return;
    }
    each(user);
  });
  const bool no_fields = RowsLackCustomFields(rows, rows_with_fields);
  TellListingShape(told_rows_without_fields_, no_fields, kRowsWithoutFieldsLine);
  if (!no_fields) return;
  // All read before any is handed on: the collection's transaction stays as
  // short as with the listing (each user keeps its plate field only).
  std::vector<TUser> users(unread.size());
  for (std::size_t i = 0; i < unread.size(); ++i) {
    platform::Cancellation::ThrowIfRequested();
    TResponse read;
    api.getUser(read, users[i], unread[i], PlateUserLoad());
    // A user left out would take its plates off the cameras: the run is tried again instead.
    if (!read.ok) throw std::runtime_error("User " + unread[i] + ": " + read.message);
  }
  for (auto& user : users) each(user);
}

std::vector<std::string> TKivraCycles::PlannedWhiteList() {
  // The table's key is (plate, card number): a pair collected twice is one line.
  std::set<std::string> lines;
  auto reg = common::TAPIRegistry::Create(common::ConfigKeyName, true);
  TBiostarLogin login = ReadBiostarLogin(*reg);
  auto session = api_.LockSession();
  TResponse response;
  ConfigureClient(api_, login, *reg);
  api_.Login(response, login.url, login.userid, login.password);
  const auto id_rules = comuns_.IdRules();
  ForEachPlateUser(api_, response, [&](const TUser& user) {
    ForEachWhiteListPair(
        user, id_rules,
        [&](const std::string& plate, const std::string& number) {
          lines.insert(plate + "," + number);
        },
        [](const std::string&) {});
  });
  api_.Logout(response);
  if (!response.ok) throw std::runtime_error("Error Logout");
  return {lines.begin(), lines.end()};
}
