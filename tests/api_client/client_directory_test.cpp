#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"
#include "client_fixture.h"

namespace {

using namespace client_test;

// --- Cards ---

TEST_F(ClientTest, PostCardSendsTypesAsTextAndTheFormat) {
  LoginAdmin();
  TResponse r;
  api_.postCard(r, 1, 10, "65198", "3");
  EXPECT_EQ(LastRequest().body,
            R"({"CardCollection":{"rows":[{"card_type":{"id":"1","type":"10"},"card_id":"65198",)"
            R"("display_card_id":"65198","idDel":false,"wiegand_format_id":{"id":"3"}}]}})");
  EXPECT_FALSE(r.ok) << "the simulator knows no format 3";
}

TEST_F(ClientTest, PostCardAsTextGivesTheNewRecordId) {
  LoginAdmin();
  TResponse r;
  std::string new_id = "stale";
  std::string text = api_.postCard(r, new_id, 1, 10, "123456", "0");
  EXPECT_TRUE(r.ok);
  ASSERT_FALSE(new_id.empty());
  EXPECT_EQ(ParseJson(text).FindValue("CardCollection.rows[0].card_id")->Text(), "123456");

  TCard card;
  api_.getCard(r, card, "123456");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(card.Id(), new_id);

  api_.postCard(r, new_id, 1, 10, "123456", "0");
  EXPECT_FALSE(r.ok) << "the number exists";
  EXPECT_EQ(new_id, "");

  Fault(200, R"({"CardCollection":{"total":"0","rows":[]},"Response":{"code":"0"}})", "cards");
  new_id = "stale";
  api_.postCard(r, new_id, 1, 10, "999", "0");
  EXPECT_FALSE(r.ok) << "an answer without cards";
  EXPECT_EQ(new_id, "");
}

TEST_F(ClientTest, GetCardsReadsTheTotal) {
  LoginAdmin();
  TResponse r;
  std::int32_t total = -1;
  api_.getCards(r, total, 0, 10);
  EXPECT_EQ(LastRequest().path, "/api/cards?offset=0&limit=10");
  EXPECT_EQ(total, 1);
  Fault(200, R"({"Response":{"code":"0"}})", "cards");
  api_.getCards(r, total, 0, 10);
  EXPECT_EQ(total, 0);
  Fault(200, R"({"CardCollection":{"total":"many"},"Response":{"code":"0"}})", "cards");
  EXPECT_THROW(api_.getCards(r, total, 0, 10), ApiError);
}

std::string CardSeed(int count) {
  std::string cards;
  for (int i = 1; i <= count; ++i) {
    if (!cards.empty()) cards += ",";
    cards += R"({"id":")" + std::to_string(i) + R"(","card_id":"9)" + std::to_string(i) + "\"}";
  }
  std::string holder = count >= 421 ? R"(,"users":[{"user_id":"5","cards":[{"id":"421"}]}])" : "";
  return R"({"cards":[)" + cards + "]" + holder + "}";
}

struct CardSearch {
  const char* name;
  const char* registered;  // how the server answers "v2/cards/registered"
  int cards;
  const char* wanted;
  bool found;
  std::vector<std::string> paths;

  friend void PrintTo(const CardSearch& c, std::ostream* os) { *os << c.name; }
};

class GetCardTest : public ::testing::TestWithParam<CardSearch> {};

TEST_P(GetCardTest, AsksForTheNumberAndPagesOnlyWhereTheServerCannotSay) {
  const CardSearch& c = GetParam();
  BiostarSim sim(CardSeed(c.cards), {"--registered-card", c.registered});
  TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  TResponse r;
  api.Login(r, sim.url(), "admin", "admin");
  sim.ClearRequests();
  TCard card;
  const JsonValue* row = api.getCard(r, card, c.wanted);
  std::vector<std::string> paths;
  for (const BiostarRequest& q : sim.Requests()) paths.push_back(q.path);
  EXPECT_EQ(paths, c.paths);
  EXPECT_EQ(r.ok, c.found);
  if (c.found) {
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Get("card_id")->Text(), c.wanted);
    EXPECT_EQ(card.Id(), "421");
    EXPECT_EQ(card.CardId(), c.wanted);
    EXPECT_EQ(card.UserId(), "5");
    EXPECT_TRUE(card.IsAssigned());
  } else {
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(card.Id(), "");
  }
}

const std::string kAsk9421 = "/api/v2/cards/registered?card_id=9421";
const std::string kAskNope = "/api/v2/cards/registered?card_id=nope";

INSTANTIATE_TEST_SUITE_P(
    Cases, GetCardTest,
    ::testing::Values(
        CardSearch{"OneRequestWhereTheServerKnowsIt", "full", 450, "9421", true, {kAsk9421}},
        CardSearch{"OneRequestForANumberNobodyHas", "full", 400, "nope", false, {kAskNope}},
        CardSearch{"FoundOnThirdPageWhereTheRequestIsUnknown",
                   "unknown",
                   450,
                   "9421",
                   true,
                   {kAsk9421, "/api/cards?offset=0&limit=200", "/api/cards?offset=200&limit=200",
                    "/api/cards?offset=400&limit=200"}},
        CardSearch{"MissingInExactlyTwoPagesWhereTheRequestIsUnknown",
                   "unknown",
                   400,
                   "nope",
                   false,
                   {kAskNope, "/api/cards?offset=0&limit=200", "/api/cards?offset=200&limit=200"}},
        CardSearch{"PagesForTheHolderWhereTheAnswerNamesNone",
                   "bare",
                   450,
                   "9421",
                   true,
                   {kAsk9421, "/api/cards?offset=0&limit=200", "/api/cards?offset=200&limit=200",
                    "/api/cards?offset=400&limit=200"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GetCardsEachTest, VisitsEveryCardOncePageAfterPageAndEndsOnAnEmptyPage) {
  BiostarSim sim(CardSeed(450));
  TDM_KivraAPI api;
  api.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  TResponse r;
  api.Login(r, sim.url(), "admin", "admin");
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // of the third page, in place of the server's
    int cards;
    std::vector<std::string> paths;
  } cases[] = {
      {"AllPages",
       std::nullopt,
       450,
       {"/api/cards?offset=0&limit=200", "/api/cards?offset=200&limit=200",
        "/api/cards?offset=400&limit=200"}},
      // A total beyond what the server holds: the empty page ends the walk.
      {"TotalTooLarge",
       R"({"CardCollection":{"total":"2000000000","rows":[]},"Response":{"code":"0"}})",
       400,
       {"/api/cards?offset=0&limit=200", "/api/cards?offset=200&limit=200",
        "/api/cards?offset=400&limit=200"}},
  };
  for (const auto& c : cases) {
    sim.ClearRequests();
    if (c.answer) {
      BiostarFault fault;
      fault.body = *c.answer;
      fault.path_contains = "offset=400";
      sim.InjectFault(fault);
    }
    std::vector<std::string> numbers;
    std::string holder_of_9421;
    api.getCardsEach(r, 200, [&](const TCard& card) {
      numbers.push_back(card.CardId());
      if (card.CardId() == "9421") holder_of_9421 = card.UserId();
    });
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(static_cast<int>(numbers.size()), c.cards) << c.name;
    EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size());
    std::vector<std::string> paths;
    for (const BiostarRequest& q : sim.Requests()) paths.push_back(q.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    if (c.cards == 450) {
      EXPECT_EQ(holder_of_9421, "5");
    }
  }
  // A refused page ends the walk with response.ok false; a failed one raises.
  BiostarFault refused;
  refused.status = 400;
  refused.body = R"({"Response":{"code":"10","message":"Login required."}})";
  refused.path_contains = "offset=200";
  sim.InjectFault(refused);
  int visited = 0;
  api.getCardsEach(r, 200, [&](const TCard&) { ++visited; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(visited, 200);
  BiostarFault failed;
  failed.status = 500;
  failed.path_contains = "cards";
  sim.InjectFault(failed);
  EXPECT_THROW(api.getCardsEach(r, 200, [](const TCard&) {}), ApiError);
}

TEST_F(ClientTest, GetCardOfARefusedPageReturnsTheEmptyAnswer) {
  TResponse r;
  TCard card;
  api_.url = sim_.url();
  EXPECT_EQ(api_.getCard(r, card, "777"), &api_.EmptyAnswer());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "10");
}

// --- Directory and events ---

struct FilterCase {
  const char* name;
  std::vector<std::string> filter;
  std::vector<std::string> names;

  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class EventTypeFilterTest : public ClientTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(EventTypeFilterTest, AdmitsEachTypeOnce) {
  LoginAdmin();
  TResponse r;
  TEventTypes types;
  const JsonValue* answer = api_.getEventTypesList(r, types, GetParam().filter);
  EXPECT_NE(answer, nullptr);
  EXPECT_EQ(LastRequest().path, "/api/event_types");
  std::vector<std::string> names;
  for (const TEventType& t : types.eventTypes) names.push_back(t.Name());
  EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventTypeFilterTest,
                         ::testing::Values(FilterCase{"SettingsFilter",
                                                      {"UPDATE_", "ENROLL_", "DELETE_"},
                                                      {"ENROLL_SUCCESS", "UPDATE_AND_DELETE_X"}},
                                           FilterCase{
                                               "OtherLetterCase", {"update_", "enroll_"}, {}},
                                           FilterCase{"EmptyFilterList", {}, {}},
                                           FilterCase{"EmptyFilterText", {""}, {}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, EventTypesLoadAndRefusalGivesNoObject) {
  LoginAdmin();
  TResponse r;
  TEventTypes types;
  api_.getEventTypesList(r, types, {"ENROLL_"});
  ASSERT_EQ(types.eventTypes.size(), 1u);
  EXPECT_EQ(types.eventTypes[0].Code(), 4096);
  EXPECT_EQ(types.eventTypes[0].Description(), "enrolled");

  TEventTypes none;
  api_.bs_session_id = "unknown";
  EXPECT_EQ(api_.getEventTypesList(r, none, {"ENROLL_"}), nullptr);
  EXPECT_TRUE(none.eventTypes.empty());
}

TEST_F(ClientTest, WiegandFormatsListTheServerFormats) {
  LoginAdmin();
  TResponse r;
  TWiegandFormats formats;
  api_.getWiegandFormats(r, formats);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(LastRequest().path, "/api/cards/wiegand_formats");
  ASSERT_EQ(formats.wiegandFormat.size(), 2u);
  EXPECT_EQ(formats.wiegandFormat[0].Id(), "0");
  EXPECT_EQ(formats.wiegandFormat[0].Name(), "26 bit SIA Standard-H10301");
  EXPECT_EQ(formats.wiegandFormat[0].Length(), 26);
  EXPECT_EQ(formats.wiegandFormat[1].Length(), 37);
}

TEST_F(ClientTest, UserGroupsDevicesAndDoors) {
  LoginAdmin();
  TResponse r;
  TUserGroups groups;
  api_.getUserGroups(r, groups);
  EXPECT_EQ(LastRequest().body, "{}");
  EXPECT_EQ(groups.FindId("Visitors"), "1002");

  api_.addUserGroups(r, "Staff \"A\"", "1002");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(LastRequest().body, R"({"UserGroup":{"parent_id":{"id":1002},"name":"Staff \"A\""}})");
  EXPECT_THROW(api_.addUserGroups(r, "x", "1,\"y\":2"), ApiError);

  T2UserGroups groups2;
  api_.Kivra_getUserGroups(r, groups2);
  ASSERT_EQ(groups2.userGroup.size(), 3u);
  EXPECT_EQ(groups2.userGroup[1].ParentId(), "1");
  EXPECT_EQ(groups2.userGroup[2].Name(), "Staff \"A\"");
  EXPECT_EQ(groups2.userGroup[2].ParentId(), "1002");

  TDevices devices;
  EXPECT_NE(api_.getDevicesList(r, devices), &api_.EmptyAnswer());
  ASSERT_EQ(devices.device.size(), 1u);
  EXPECT_EQ(devices.device[0].DeviceType.Name(), "BioEntry W2");

  std::vector<TIdName> doors;
  api_.DoorList(r, doors);
  EXPECT_EQ(ParseJson(LastRequest().body).ToJson(),
            R"({"limit":1000,"search_text":"","door_group_id":"1","order_by":"name:false"})");
  ASSERT_EQ(doors.size(), 2u);
  EXPECT_EQ(doors[1].Name(), "Garage");

  api_.DoorOpen(r, 2);
  EXPECT_EQ(LastRequest().body, R"({"DoorCollection":{"total":1,"rows":[{"id":2}]}})");
  EXPECT_TRUE(r.ok);
}

TEST_F(ClientTest, EventSearchBodies) {
  LoginAdmin();
  TResponse r;
  std::vector<TMarcatge> events;
  api_.getEvents(r, events, "", "541530887", "4865, 4866");
  EXPECT_EQ(LastRequest().body, R"({"Query":{"limit":3000,"conditions":[)"
                                R"({"column":"device_id","operator":0,"values":["541530887"]},)"
                                R"({"column":"event_type_id","operator":2,"values":[4865,4866]}],)"
                                R"("orders":[{"column":"datetime","descending":false}]}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].User.Id(), "65");

  api_.getEvents(r, events, "2024-01-01T00:00:00.000Z", "541530887", "4865");
  JsonValue since = ParseJson(LastRequest().body);
  const JsonValue* conditions = since.FindValue("Query.conditions");
  ASSERT_EQ(conditions->Items().size(), 3u);
  EXPECT_EQ(conditions->Items()[0].ToJson(),
            R"({"column":"datetime","operator":5,"values":["2024-01-01T00:00:00.000Z"]})");

  api_.getEvents(r, events, "2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z", "541530887", "4865",
                 true);
  JsonValue range = ParseJson(LastRequest().body);
  EXPECT_EQ(
      range.FindValue("Query.conditions[0]")->ToJson(),
      R"({"column":"datetime","operator":3,"values":["2024-01-01T00:00:00Z","2024-12-31T00:00:00Z"]})");
  EXPECT_EQ(range.FindValue("Query.orders[0].descending")->Text(), "true");

  sim_.ClearRequests();
  EXPECT_THROW(api_.getEvents(r, events, "", "1", "1],\"limit\":[5"), ApiError);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ClientTest, RefusedEventSearchReadsNoRows) {
  LoginAdmin();
  Fault(400, R"({"EventCollection":{"rows":[{"id":"5"}]},"Response":{"code":"20","message":"no"}})",
        "events");
  TResponse r;
  std::vector<TMarcatge> events;
  api_.getEvents(r, events, "", "1", "1");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(events.empty());
}

// --- Field filters ---

struct FilterText {
  const char* name;
  const char* input;
  const char* name_filtered;
  const char* phone_filtered;

  friend void PrintTo(const FilterText& c, std::ostream* os) { *os << c.name; }
};

class FieldFilters : public ::testing::TestWithParam<FilterText> {};

TEST_P(FieldFilters, ReplaceAndKeep) {
  EXPECT_EQ(TDM_KivraAPI::FieldName_AllowedCharacters(GetParam().input), GetParam().name_filtered);
  EXPECT_EQ(TDM_KivraAPI::FieldPhone_AllowedCharacters(GetParam().input),
            GetParam().phone_filtered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldFilters,
    ::testing::Values(FilterText{"NameMarks", "J.R. O'Neil \"Jr\"", "J R  O Neil  Jr ", ""},
                      FilterText{"Phone", "+34 600-111.222", "+34 600-111 222", "+34600111222"},
                      FilterText{"Empty", "", "", ""},
                      FilterText{"NothingLeft", "tel: none", "tel: none", ""},
                      FilterText{"PlusInside", "00+1 (555)", "00+1 (555)", "00+1555"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
