/*
 * Checks how a stream address and an event record are read, which settings choose what is
 * followed, how long the waits are, and then runs a live follower against a simulated Biostar2
 * server. In the live tests, Follow writes the settings, starts the follower and waits for its
 * connection; the test then injects events or changes settings and reads the outcome from the
 * simulator's requests, the log and the count of publication requests. The follower works beside
 * the test, so results are waited for with a time limit, and a fixed sleep comes before checks
 * that something did not happen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api_client/Json.h"
#include "biostar_sim.h"
#include "child_process.h"
#include "common/APIRegistry.h"
#include "common/AppIdentity.h"
#include "common/Crypt.h"
#include "platform/cancellation.h"
#include "platform/event_log_posix.h"
#include "service/EventFollower.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores. With throws set, the last three fields are not looked at.
struct AddressCase {
  const char* name;
  std::string url;
  bool throws;
  bool https;
  std::string host;
  std::string port;
};
// GoogleTest finds this overload by the argument's type and prints the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class StreamAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StreamAddressTest, IsTheRestAddressHostAndPort) {
  const AddressCase& c = GetParam();
  if (c.throws) {
    EXPECT_THROW(StreamAddressOf(c.url), std::runtime_error);
    return;
  }
  const TStreamAddress a = StreamAddressOf(c.url);
  EXPECT_EQ(a.isHTTPS, c.https);
  EXPECT_EQ(a.host, c.host);
  EXPECT_EQ(a.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamAddressTest,
    ::testing::Values(
        AddressCase{"PlainWithPort", "http://127.0.0.1:8080/api/", false, false, "127.0.0.1",
                    "8080"},
        AddressCase{"HttpsWithoutPort", "https://localhost/api/", false, true, "localhost", "443"},
        AddressCase{"HttpWithoutPort", "http://localhost/api/", false, false, "localhost", "80"},
        AddressCase{"SchemeInCapitals", "HTTPS://127.0.0.1:443/api/", false, true, "127.0.0.1",
                    "443"},
        AddressCase{"Ipv6Literal", "http://[::1]:9000/api/", false, false, "[::1]", "9000"},
        AddressCase{"Ipv6WithoutPort", "https://[::1]/api/", false, true, "[::1]", "443"},
        AddressCase{"UserInfoIsNotTheHost", "http://admin@127.0.0.1:81/api/", false, false,
                    "127.0.0.1", "81"},
        AddressCase{"NoScheme", "127.0.0.1:8080/api/", true, false, "", ""},
        AddressCase{"OtherScheme", "ftp://127.0.0.1/api/", true, false, "", ""},
        AddressCase{"NoHost", "http:///api/", true, false, "", ""}),
    [](const ::testing::TestParamInfo<AddressCase>& p) { return p.param.name; });

// With read false the record is expected to be turned down without an exception, and code and user
// are not compared.
struct EventCase {
  const char* name;
  std::string text;
  bool read;
  std::int32_t code;
  std::string user;
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class StreamEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(StreamEventTest, IsReadAsTheEventRecord) {
  const EventCase& c = GetParam();
  TStreamEvent e;
  EXPECT_EQ(ReadStreamEvent(api_client::ParseJson(c.text), e), c.read);
  if (!c.read) return;
  // The code may come as quoted text, as a bare number, or directly under "event_type_id" without
  // an inner object: "8704", 8192 and "4865" in the cases. The user stays text because ids such as
  // "A1b" are not numbers.
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.user_id, c.user);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEventTest,
    ::testing::Values(
        EventCase{
            "InsideEvent",
            R"({"Event":{"id":"3","event_type_id":{"code":"8704"},"user_id":{"user_id":"A1b","name":"Anna"}}})",
            true, 8704, "A1b"},
        EventCase{"Bare", R"({"event_type_id":{"code":8192},"user_id":{"user_id":"7"}})", true,
                  8192, "7"},
        EventCase{"NoUser", R"({"Event":{"event_type_id":{"code":"9216"}}})", true, 9216, ""},
        EventCase{"CodeGivenBare", R"({"event_type_id":"4865"})", true, 4865, ""},
        EventCase{"NoType", R"({"Event":{"user_id":{"user_id":"7"}}})", false, 0, ""},
        EventCase{"NotAnObject", R"([{"event_type_id":{"code":"8704"}}])", false, 0, ""},
        EventCase{"AText", R"("8704")", false, 0, ""}),
    [](const ::testing::TestParamInfo<EventCase>& p) { return p.param.name; });

// Sets the two ways of failing apart: a record without an event type makes ReadStreamEvent return
// false, while a field that is present but does not convert throws.
TEST(StreamEventReadTest, AFieldThatDoesNotConvertFailsTheRead) {
  TStreamEvent e;
  // The event type is good here, so the exception can only come from the "id" of "x1": the id is
  // converted too, not just the code.
  EXPECT_ANY_THROW(
      ReadStreamEvent(api_client::ParseJson(R"({"id":"x1","event_type_id":{"code":"8704"}})"), e));
  EXPECT_ANY_THROW(ReadStreamEvent(api_client::ParseJson(R"({"event_type_id":{"code":"up"}})"), e));
}

class FollowerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
  }
  // Opens the key anew at each call, so an assertion reads what the static setters have just
  // written and not through a handle from before.
  std::unique_ptr<common::TAPIRegistry> Key() {
    return common::TAPIRegistry::Create(common::ConfigKeyName, true);
  }
  kivra_test::ScopedSystemDir system_dir_;
};

TEST_F(FollowerSettingsTest, EventTypesDefaultToTheSettingsProgramsSelection) {
  struct Case {
    std::int32_t code;
    // Empty stands for a value missing from the registry, which is not the same as a stored false:
    // 8704 is selected when missing and not when stored as false.
    std::optional<bool> stored;
    bool selected;
  };
  const std::vector<Case> cases = {
      {8704, std::nullopt, true},  {8192, std::nullopt, true}, {9216, std::nullopt, true},
      {4096, std::nullopt, false}, {8704, false, false},       {4865, true, true},
      {10496, std::nullopt, true}, {10496, false, false},      {10752, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string name = "event_type_" + std::to_string(c.code);
    if (c.stored) {
      common::TAPIRegistry::SetBool(common::ConfigKeyName, name, *c.stored);
    } else {
      // The rows share one key, so a row without a stored value clears its own name and does not
      // depend on what the rows before it left there.
      common::TAPIRegistry::DelValue(common::ConfigKeyName, name);
    }
    EXPECT_EQ(EventTypeSelected(*Key(), c.code), c.selected) << c.code;
  }
  // A value that cannot be read as a boolean counts as missing.
  common::TAPIRegistry::SetString(common::ConfigKeyName, "event_type_9216", "yes");
  EXPECT_TRUE(EventTypeSelected(*Key(), 9216));
  // 4096 is off by default, so the same text must now give false. With 9216 alone, a reader that
  // took "yes" for true would pass as well; the pair shows that the fallback is the default of the
  // code asked for.
  common::TAPIRegistry::SetString(common::ConfigKeyName, "event_type_4096", "yes");
  EXPECT_FALSE(EventTypeSelected(*Key(), 4096));
}

TEST_F(FollowerSettingsTest, TheSwitchIsOnUnlessSetToZero) {
  // Nothing has been written yet, so this is the case of the missing value.
  EXPECT_TRUE(EventSyncEnabled(*Key()));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 0);
  EXPECT_FALSE(EventSyncEnabled(*Key()));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 1);
  EXPECT_TRUE(EventSyncEnabled(*Key()));
}

TEST(FollowerTimingsTest, AreDividedByTheTimeDivisor) {
  const auto t = TEventFollower::TimingsFor(10);
  EXPECT_EQ(t.first_retry, 100ms);
  EXPECT_EQ(t.max_retry, 6000ms);
  EXPECT_EQ(t.session_check, 6000ms);
  // A divisor of 0 leaves the times undivided instead of dividing by zero: 60000 ms here, against
  // 60000 / 10 = 6000 ms above.
  EXPECT_EQ(TEventFollower::TimingsFor(0).max_retry, 60000ms);
}

// The follower in this process against the simulator.
class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::InitAppIdentity("Orvane", "Orvane Service - Biostar2", "V.2.1.0");
    common::FillPlateFieldNames();
    std::filesystem::create_directories(folder_.path() / "logs");
    // The path ends in a slash because file names are appended to it as they are.
    cycles_.pathServei = folder_.str() + "/";
  }
  // Runs after the test body, when the simulator, a local there, is already gone. Tests that check
  // what stopping sends therefore call Stop themselves, and Stop must stand being called twice.
  void TearDown() override { follower_.Stop(); }

  // Settings come before Start so that the first login already finds them. A failed ASSERT in here
  // leaves only this helper, and the test body still goes on.
  void Follow(kivra_test::BiostarSim& sim) {
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
    common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
    common::TAPIRegistry::SetString(
        common::ConfigKeyName, "kivra-password",
        common::TCrypt::EncodePWDEx("admin", common::TCrypt::SecurityKey(), 0, 5));
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
    common::TAPIRegistry::SetInteger(common::ConfigKeyName, TKivraCycles::kPageSizeKey,
                                     0);  // one listing request
    follower_.Start();
    ASSERT_TRUE(kivra_test::WaitUntil([&] { return follower_.Connected(); }, 5s));
    // Drops the login and the opening of the stream, so a test's counts start from an established
    // connection.
    sim.ClearRequests();
  }

  // Compares method and path as a whole, so "GET /api/users/7" does not count a read of user 70,
  // and the listing has to be asked for with its question mark, as "GET /api/users?".
  int Count(const kivra_test::BiostarSim& sim, const std::string& method_path) {
    int n = 0;
    for (const auto& r : sim.Requests()) n += (r.method + " " + r.path) == method_path;
    return n;
  }
  // Takes mutex_, which is not recursive: a caller that already holds it would deadlock.
  bool Logged(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& line : log_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // A divisor of 100 brings the longest retry wait and the session check from 60000 ms to 600 ms.
  // The sleeps in the tests are chosen against these times.
  static TEventFollower::TTimings Quick() { return TEventFollower::TimingsFor(100); }

  // Members are destroyed in reverse order, so follower_ goes first, then cycles_, and only then
  // the log, its mutex and the API objects they refer to. Keep this order when adding members.
  kivra_test::ScopedSystemDir system_dir_;
  kivra_test::TempDir folder_;
  api_client::TDM_KivraAPI api_;
  common::TDM_Comuns comuns_;
  common::TdmDDBB ddbb_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::atomic<int> publications_{0};
  TKivraCycles cycles_{api_, comuns_, ddbb_, [this](const std::string& s) {
                         std::lock_guard lock(mutex_);
                         log_.push_back(s);
                       }};
  // Writes to the same log under the same mutex as cycles_, so log_ holds the lines of both in the
  // order they arrive. The last callback only counts publication requests; nothing is published.
  TEventFollower follower_{cycles_,
                           [this](const std::string& s) {
                             std::lock_guard lock(mutex_);
                             log_.push_back(s);
                           },
                           [this] { ++publications_; }, Quick()};
};

// Each user already holds the card whose number is its id, so synchronising them assigns nothing
// and leaves just the reads to count.
const std::string kTwoUsersWithCards = R"({"users":[
  {"user_id":"7","name":"Pau","custom_fields":{"Plate":"7777AAA"},"cards":[{"card_id":"7"}]},
  {"user_id":"9","name":"Rut","custom_fields":{"Plate":"9999BBB"},"cards":[{"card_id":"9"}]}]})";

TEST_F(FollowerTest, ABurstSynchronisesEachUserOnceAndAsksForOnePublication) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  for (int i = 0; i < 20; ++i) {
    // Even turns name user 7 and odd ones user 9: ten events each, which must come down to one
    // read each.
    sim.InjectEvent(R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":")" +
                    std::string(i % 2 == 0 ? "7" : "9") + R"("}})");
  }
  // Not selected: no request for this one.
  sim.InjectEvent(R"({"event_type_id":{"code":"4865"},"user_id":{"user_id":"5"}})");
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return publications_ > 0; }, 5s));
  // A second read or publication would come after the first one, so it is given time to show
  // before the exact counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(sim, "GET /api/users/7"), 1) << sim.RequestsJson();
  EXPECT_EQ(Count(sim, "GET /api/users/9"), 1);
  EXPECT_EQ(Count(sim, "GET /api/users/5"), 0);
  EXPECT_EQ(publications_, 1);
  EXPECT_EQ(follower_.Connections(), 1);
}

TEST_F(FollowerTest, AnEventNamingNoUserRunsOneFullSynchronisation) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  sim.InjectEvent(R"({"event_type_id":{"code":"9216"}})");
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return Logged("END refresh-whitelist: (1)"); }, 5s));
  // The publication is asked for once the run has ended.
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return publications_ > 0; }, 5s));
  // Follow set the page size to 0, so a full run makes a single listing request and this count is
  // the number of full runs.
  EXPECT_EQ(Count(sim, "GET /api/users?"), 1) << sim.RequestsJson();
  EXPECT_TRUE(cycles_.PublishRequested.Requested());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(publications_, 1);
}

TEST_F(FollowerTest, EditsOfEveryDefaultEventTypeGiveTheUserItsCard) {
  // One user per default type, none holding its card; no event type stored.
  const std::pair<const char*, const char*> cases[] = {
      {"8192", "21"}, {"8704", "22"}, {"9216", "23"}, {"10496", "24"}};
  std::string users;
  for (const auto& [code, id] : cases) {
    users += std::string(users.empty() ? "" : ",") + R"({"user_id":")" + id +
             R"(","custom_fields":{"Plate":")" + id + R"(00AAA"}})";
  }
  kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}");
  Follow(sim);
  for (const auto& [code, id] : cases) {
    sim.InjectEvent(R"({"event_type_id":{"code":")" + std::string(code) +
                    R"("},"user_id":{"user_id":")" + id + R"("}})");
  }
  for (const auto& [code, id] : cases) {
    // EXPECT, not ASSERT, so that one event type without effect does not hide the result of the
    // others. Code 8192, for instance, must leave user 21 with exactly the card "21".
    EXPECT_TRUE(kivra_test::WaitUntil(
        [&] { return sim.CardNumbersOf(id) == std::vector<std::string>{id}; }, 5s))
        << "event " << code;
  }
}

TEST_F(FollowerTest, StopLeavesTheStreamAndLogsOut) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  // The checks below do not wait: Stop must return only after the stream has been left and the
  // logout sent.
  follower_.Stop();
  EXPECT_FALSE(follower_.Connected());
  EXPECT_EQ(Count(sim, "POST /api/events/stop"), 1) << sim.RequestsJson();
  EXPECT_EQ(Count(sim, "POST /api/logout"), 1);
}

TEST_F(FollowerTest, SwitchedOffWhileConnectedItLeavesTheStream) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 0);
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return Logged("Event-sync: off"); }, 5s));
  // Not waited for either: the line "off" must be logged after the stream has been left, so a
  // change of that order breaks this test.
  EXPECT_FALSE(follower_.Connected());
  EXPECT_EQ(Count(sim, "POST /api/events/stop"), 1) << sim.RequestsJson();
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "event-sync", 1);
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return follower_.Connected(); }, 5s));
  // The count runs from Start and is not reset by leaving the stream: the first connection plus
  // the one after switching on again.
  EXPECT_EQ(follower_.Connections(), 2);
}

// A refused login met by the stream first is told to the administrator once,
// and its end once, as the cycles' own refusals are.
TEST_F(FollowerTest, ARefusedLoginMetByTheStreamIsOneEventPerChange) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-api-url", sim.url());
  common::TAPIRegistry::SetString(common::ConfigKeyName, "kivra-userid", "admin");
  common::TAPIRegistry::SetString(
      common::ConfigKeyName, "kivra-password",
      common::TCrypt::EncodePWDEx("wrong", common::TCrypt::SecurityKey(), 0, 5));
  common::TAPIRegistry::SetInteger(common::ConfigKeyName, "wiegand_format", 1);
  // Reading throws while there is no log to read, which counts as having no entries.
  auto events = [] {
    try {
      return kivra_test::ReadFile(platform::EventLogFile());
    } catch (const std::exception&) {
      return std::string();
    }
  };
  auto count = [](const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  };
  // Follow cannot be used here, since it waits for a connection that the wrong password prevents.
  follower_.Start();
  // Several attempts, one entry.
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return Count(sim, "POST /api/login") >= 3; }, 10s));
  EXPECT_EQ(count(events(), "refused the login"), 1) << events();
  // Corrected while the follower is running: a later attempt must read the password again, without
  // a restart.
  common::TAPIRegistry::SetString(
      common::ConfigKeyName, "kivra-password",
      common::TCrypt::EncodePWDEx("admin", common::TCrypt::SecurityKey(), 0, 5));
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return follower_.Connected(); }, 10s));
  EXPECT_EQ(count(events(), "accepts the login again"), 1) << events();
  EXPECT_EQ(count(events(), "refused the login"), 1) << events();
}

TEST_F(FollowerTest, PausedItLeavesTheStreamAndContinuedItCatchesUp) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  follower_.SetPaused(true);
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return Logged("Event-sync: paused"); }, 5s));
  EXPECT_FALSE(follower_.Connected());
  EXPECT_EQ(Count(sim, "POST /api/events/stop"), 1) << sim.RequestsJson();
  // No stream is connected at this point, so the follower never receives this event; the full run
  // after the pause has to make up for it.
  sim.InjectEvent(R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":"7"}})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count(sim, "GET /api/users/7"), 0);

  follower_.SetPaused(false);
  // Run number 1 shows that this is the first full run: the connection made in Follow did not
  // start one.
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return Logged("END refresh-whitelist: (1)"); }, 5s));
  EXPECT_TRUE(follower_.Connected());
  EXPECT_EQ(follower_.Connections(), 2);
}

TEST_F(FollowerTest, TheUserIsReadOnlyUnderTheSynchronisationLock) {
  kivra_test::BiostarSim sim(R"({"users":[
    {"user_id":"5","name":"Ona","custom_fields":{"Plate":"5555CCC"}}]})");
  Follow(sim);
  std::unique_lock run(cycles_.SyncMutex);  // a scheduled run in progress
  sim.InjectEvent(R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":"5"}})");
  // Time enough for a read that does not wait for the lock to reach the simulator.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(sim, "GET /api/users/5"), 0) << "read before the lock";
  // What the run does meanwhile: it gives the user the card.
  sim.PutUser(R"({"user_id":"5","name":"Ona","custom_fields":{"Plate":"5555CCC"},)"
              R"("cards":[{"id":"70","card_id":")" +
              comuns_.CardNumber("5") + R"("}]})");
  run.unlock();
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return publications_ > 0; }, 5s));
  EXPECT_EQ(Count(sim, "GET /api/users/5"), 1);
  EXPECT_EQ(Count(sim, "POST /api/cards"), 0) << sim.RequestsJson();
  EXPECT_EQ(sim.CardNumbersOf("5").size(), 1u);
}

TEST_F(FollowerTest, AFailedReadIsTriedAgainAndOnlyAMissingUserIsNotInBiostar2) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  kivra_test::BiostarFault unavailable;
  // Runs out after two answers, so the third read of user 7 succeeds; the count of 3 below is
  // those two and the good one.
  unavailable.count = 2;
  unavailable.status = 503;
  unavailable.path_contains = "users/7";
  sim.InjectFault(unavailable);
  kivra_test::BiostarFault refused;
  // More than the test can use up, so user 9 is refused at every attempt until the follower gives
  // up.
  refused.count = 1000;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"20","message":"Permission denied"}})";
  refused.path_contains = "users/9";
  sim.InjectFault(refused);
  for (const char* id : {"7", "9", "55"}) {
    sim.InjectEvent(R"({"event_type_id":{"code":"8704"},"user_id":{"user_id":")" + std::string(id) +
                    R"("}})");
  }
  ASSERT_TRUE(kivra_test::WaitUntil(
      [&] {
        return Logged("Event-sync: User 9 not read (Permission denied), left to the next run");
      },
      10s))
      << ::testing::PrintToString(log_);
  EXPECT_EQ(Count(sim, "GET /api/users/7"), 3) << "two 503s, then the read";
  // Just a lower bound, because the number of attempts before giving up is not fixed by this test.
  EXPECT_GT(Count(sim, "GET /api/users/9"), 3);
  EXPECT_TRUE(Logged("Event-sync: User 55 not in Biostar2"));
  EXPECT_FALSE(Logged("User 7 not in Biostar2"));
  EXPECT_FALSE(Logged("User 9 not in Biostar2"));
  // Given up, the user is left alone until the next run.
  int reads = Count(sim, "GET /api/users/9");
  // Longer than the 600 ms of the longest retry wait under Quick, so a retry still pending would
  // show as one more read.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Count(sim, "GET /api/users/9"), reads);
}

TEST_F(FollowerTest, APauseEndsAFullRunBetweenUsers) {
  std::string users;
  for (int i = 1; i <= 30; ++i) {
    if (!users.empty()) users += ",";
    users += R"({"user_id":")" + std::to_string(i) + R"(","custom_fields":{"Plate":"P)" +
             std::to_string(i) + R"("}})";
  }
  kivra_test::BiostarSim sim(R"({"users":[)" + users + "]}");
  Follow(sim);
  kivra_test::BiostarFault slow;
  slow.count = 1000;
  slow.delay_ms = 100;
  // The slash limits the delay to reads of single users; the listing, "/api/users?", is answered
  // at full speed.
  slow.path_contains = "users/";
  slow.method = "GET";
  sim.InjectFault(slow);
  sim.InjectEvent(R"({"event_type_id":{"code":"9216"}})");
  // This line shows that the run is already at work on the users, so the pause meets it midway and
  // not before its start.
  ASSERT_TRUE(kivra_test::WaitUntil([&] { return Logged("New Plate-Card"); }, 5s));
  auto before = std::chrono::steady_clock::now();
  follower_.SetPaused(true);
  // SetPaused has to return because the run ended, not because its own waiting time was used up.
  EXPECT_LT(std::chrono::steady_clock::now() - before, TEventFollower::kPauseWait);
  std::size_t lines = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken once SetPaused has returned: lines from this index on were written after the pause.
    // The block gives the mutex back before Logged needs it.
    lines = log_.size();
  }
  EXPECT_TRUE(Logged("Pause requested: run (1) ended after ")) << ::testing::PrintToString(log_);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(sim, "GET /api/users/30"), 0) << "the run went on to the last user";
  std::lock_guard lock(mutex_);
  for (std::size_t i = lines; i < log_.size(); ++i) {
    EXPECT_EQ(log_[i].find("User"), std::string::npos)
        << "a user line after the pause: " << log_[i];
  }
}

TEST_F(FollowerTest, AProcessWideStopRequestEndsIt) {
  kivra_test::BiostarSim sim(kTwoUsersWithCards);
  Follow(sim);
  platform::Cancellation::Request();
  // EXPECT lets the test go on to Reset even if this fails; an ASSERT would leave the request
  // standing for the tests that follow in the process.
  EXPECT_TRUE(kivra_test::WaitUntil([&] { return !follower_.Connected(); }, 5s));
  // Comes before Reset, so that no follower is still running when the request is withdrawn.
  follower_.Stop();
  platform::Cancellation::Reset();
}

}  // namespace
