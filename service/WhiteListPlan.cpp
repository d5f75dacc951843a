#include <set>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "service/ServiceCycles.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;
using api_client::TUsers;

void ForEachWhiteListPair(const TUsers& users, const TDM_Comuns& comuns,
                          const std::function<void(const std::string&, const std::string&)>& add,
                          const std::function<void(const std::string&)>& log) {
  for (const TUser& user : users.user) {
    const auto* plate = FirstPlateField(user);
    if (plate == nullptr) continue;
    std::string number;
    std::vector<std::string> left_out;
    for (const auto& piece : SplitPlates(plate->Name())) {
      if (!PlateFitsWhiteList(piece)) {
        left_out.push_back(piece);
        continue;
      }
      if (number.empty()) number = comuns.CardNumber(user.UserId());
      add(piece, number);
    }
    if (!left_out.empty()) log(LeftOutPlatesLine(user.UserId(), left_out));
  }
}

std::vector<std::string> TKivraCycles::PlannedWhiteList() {
  TUsers users;
  {
    auto reg = TAPIRegistry::Create(ConfigKeyName, true);
    TBiostarLogin login = ReadBiostarLogin(*reg);
    auto session = api_.LockSession();
    TResponse response;
    api_.SetProxy(login.proxy);
    api_.SetTrust({login.ca_file});
    api_.Login(response, login.url, login.userid, login.password);
    api_.getUsersList(response, users, 1);
    api_.Logout(response);
    if (!response.ok) throw std::runtime_error("Error Logout");
  }
  // The table's key is (plate, card number): a pair collected twice is one line.
  std::set<std::string> lines;
  ForEachWhiteListPair(
      users, comuns_,
      [&](const std::string& plate, const std::string& number) {
        lines.insert(plate + "," + number);
      },
      [](const std::string&) {});
  return {lines.begin(), lines.end()};
}
