#include <set>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "service/ServiceCycles.h"
#include "service/WhiteListFormat.h"

using api_client::TResponse;
using api_client::TUser;

void ForEachWhiteListPair(const TUser& user, const TDM_Comuns& comuns,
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
    if (number.empty()) number = comuns.CardNumber(user.UserId());
    add(piece, number);
  }
  if (!left_out.empty()) log(LeftOutPlatesLine(user.UserId(), left_out));
}

std::vector<std::string> TKivraCycles::PlannedWhiteList() {
  // The table's key is (plate, card number): a pair collected twice is one line.
  std::set<std::string> lines;
  auto reg = TAPIRegistry::Create(ConfigKeyName, true);
  TBiostarLogin login = ReadBiostarLogin(*reg);
  auto session = api_.LockSession();
  TResponse response;
  ConfigureClient(api_, login, *reg);
  api_.Login(response, login.url, login.userid, login.password);
  api_.getUsersEach(response, 1, PlateUserLoad(), [&](const TUser& user) {
    ForEachWhiteListPair(
        user, comuns_,
        [&](const std::string& plate, const std::string& number) {
          lines.insert(plate + "," + number);
        },
        [](const std::string&) {});
  });
  api_.Logout(response);
  if (!response.ok) throw std::runtime_error("Error Logout");
  return {lines.begin(), lines.end()};
}
