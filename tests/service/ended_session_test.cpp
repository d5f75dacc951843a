// A card synchronisation whose Biostar2 session ends in the middle of the run,
// as after the server's session time-out or a restart: one login more and the
// run goes on; a session that ends again at once fails the run in one line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "biostar_sim.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "scoped_env.h"
#include "service/ServiceCycles.h"
#include "temp_dir.h"

namespace {

constexpr int kUsers = 30;

// Users 1 to 30 with plates; the odd ones hold their card already, the even
// ones have none yet.
std::string Seed() {
  std::string users;
  for (int i = 1; i <= kUsers; ++i) {
    const std::string id = std::to_string(i);
    if (!users.empty()) users += ",";
    users += R"({"user_id":")" + id + R"(","name":"User )" + id +
             R"(","custom_fields":{"Plate":"00)" + (i < 10 ? "0" + id : id) + R"(ABC"})";
    if (i % 2 == 1) users += R"(,"cards":[{"card_id":")" + id + R"("}])";
    users += "}";
  }
  return R"({"users":[)" + users + "]}";
}

struct EndedCase {
  const char* name;
  int parallel;
  std::vector<int> ends_after;  // user reads let through before each end
  bool run_fails;

  friend void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }
};

class EndedSessionTest : public ::testing::TestWithParam<EndedCase> {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    cycles_.pathServei = folder_.str() + "/";
  }

  // The log's lines that hold `text`, for a failure's message.
  std::string Matching(const std::string& text) const {
    std::string out;
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Error lines, not the counters' "ERRORS=".
  int ErrorLines() const { return Lines("ERROR ") + Lines("ERROR:"); }

  int Lines(const std::string& text) const {
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir folder_;
  api_client::TDM_KivraAPI api_;
  common::TDM_Comuns comuns_;
  common::TdmDDBB ddbb_;
  std::vector<std::string> log_;
  TKivraCycles cycles_{api_, comuns_, ddbb_, [this](const std::string& s) { log_.push_back(s); }};
};

TEST_P(EndedSessionTest, OneLoginMoreAndEveryUserServedOrOneLineForTheRun) {
  const EndedCase& c = GetParam();
  kivra_test::BiostarSim sim(Seed());
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
  common::TAPIRegistry::SetString(
      common::ConfigKeyName, "kivra-password",
      common::TCrypt::EncodePWDEx("admin", common::TCrypt::SecurityKey(), 0, 5));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kParallelKey, c.parallel);
  for (int after : c.ends_after) {
    kivra_test::BiostarFault end;
    end.path_contains = "users/";
    end.method = "GET";
    end.skip = after;
    end.expire_sessions = true;
    sim.InjectFault(end);
  }

  cycles_.TimerRefreshWhiteList();

  int logins = 0;
  for (const auto& r : sim.Requests()) logins += r.path == "/api/login" ? 1 : 0;
  EXPECT_EQ(logins, 2) << "the run's login and one more";
  if (c.run_fails) {
    EXPECT_EQ(ErrorLines(), 1) << Matching("ERROR");
    EXPECT_EQ(Lines("--> ERROR: TimerRefreshWhitelist: Biostar2 ended the session again as soon "
                    "as it was renewed: Login required."),
              1)
        << testing::PrintToString(log_);
    EXPECT_TRUE(cycles_.LastRunFailed());
    return;
  }
  EXPECT_EQ(ErrorLines(), 0) << Matching("ERROR");
  // Only the users that lack their card are told to: no refused read passes for a missing card.
  EXPECT_EQ(Lines("Card NOT exists"), kUsers / 2) << testing::PrintToString(log_);
  EXPECT_EQ(Lines("Biostar2 ended the session (\"Login required\"): logged in again and went on"),
            1);
  EXPECT_EQ(Lines("Modified Users -> OK=" + std::to_string(kUsers) + " / ERRORS=0"), 1)
      << testing::PrintToString(log_);
  for (int i = 1; i <= kUsers; ++i) {
    EXPECT_EQ(sim.CardNumbersOf(std::to_string(i)), std::vector<std::string>{std::to_string(i)})
        << "user " << i;
  }
  EXPECT_FALSE(cycles_.LastRunFailed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedSessionTest,
    ::testing::Values(EndedCase{"EndsOnceWithFourReaders", 4, {10}, false},
                      EndedCase{"EndsOnceOneAtATime", 1, {10}, false},
                      EndedCase{"EndsAtTheFirstUser", 4, {0}, false},
                      // The second end comes with the request repeated on the new session.
                      EndedCase{"EndsAgainAtOnceOneAtATime", 1, {10, 10}, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
