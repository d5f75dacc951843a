/*
 * Checks how the API records are filled from JSON: text goes through ParseJson into a record's
 * Load, and the getters are compared with the expected values. Small helpers return one freshly
 * loaded record per call, so the parameterized suites can run tables of JSON snippets through a
 * single check. Other tests cover lookups in lists of users and groups, and the comparisons an
 * event makes between its own hint or datetime and one passed in. A number, boolean or user date
 * that cannot be converted has to surface as ApiError, while an object or array where text is
 * expected reads as empty. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "api_client/Kivra_API2_CustomTypes.h"
#include "api_client/Kivra_API_CustomTypes.h"

namespace {

using namespace api_client;

// Starts from a new record each time, because Load appends to the card and custom field lists
// instead of replacing them. Errors from parsing or converting pass straight through to the
// caller, which the tests that expect a throw rely on.
TUser LoadUser(const std::string& json, bool load_photo = false) {
  TUser user;
  user.Load(ParseJson(json), load_photo);
  return user;
}

TEST(TUserTest, NewRecordHasDefaults) {
  TUser user;
  // This flag is held as text, so a new record already says "false" and not an empty string.
  EXPECT_EQ(user.Disabled(), "false");
  EXPECT_EQ(user.StartDatetime(), TDateTime{});
  EXPECT_EQ(user.ExpiryDatetime(), TDateTime{});
  EXPECT_TRUE(user.CampsAfegits.empty());
  EXPECT_TRUE(user.Cards.empty());
  EXPECT_EQ(user.UserGroup.Id(), "");
}

TEST(TUserTest, LoadsScalarsNestedGroupAndDates) {
  // Numbers and booleans come both quoted and bare here, such as "card_count":"2" next to
  // "face_template_count":1, and both forms must give the same kind of value. The member called
  // unknown has to be skipped without an error.
  TUser user = LoadUser(R"({
    "user_id":"65","name":"Anna Puig","disabled":"true","card_count":"2",
    "face_template_count":1,"fingerprint_template_count":"3","last_modified":"2147483647",
    "email":"anna@example.com","phone":"+34 600","password_exists":"false",
    "photo_exists":true,"pin_exists":"false","status":"AC",
    "start_datetime":"2001-01-01T00:00:00.00Z","expiry_datetime":"2030-12-31T23:59:00.5+01:00",
    "expired":"FALSE","user_group_id":{"id":"1002","name":"Visitors"},"unknown":{"x":1}})");
  EXPECT_EQ(user.UserId(), "65");
  EXPECT_EQ(user.Name(), "Anna Puig");
  EXPECT_EQ(user.Disabled(), "true");
  EXPECT_EQ(user.CardCount(), 2);
  EXPECT_EQ(user.FaceTemplateCount(), 1);
  EXPECT_EQ(user.FingerprintTemplateCount(), 3);
  EXPECT_EQ(user.LastModified(), 2147483647);
  EXPECT_EQ(user.Email(), "anna@example.com");
  EXPECT_EQ(user.PhoneNumber(), "+34 600");
  EXPECT_EQ(user.PasswordExist(), "false");
  // The JSON holds a bare true, yet the getter returns the text "true", as it does for quoted
  // flags.
  EXPECT_EQ(user.PhotoExist(), "true");
  EXPECT_EQ(user.Status(), "AC");
  EXPECT_EQ(DateToISO8601(user.StartDatetime()), "2001-01-01T00:00:00.000Z");
  // The offset is taken off before printing: 23:59:00.5 at +01:00 is 22:59:00.500 in UTC. The
  // fraction is padded to three digits.
  EXPECT_EQ(DateToISO8601(user.ExpiryDatetime()), "2030-12-31T22:59:00.500Z");
  // Upper case "FALSE" is accepted for this member, and a word that is neither true nor false
  // throws. The booleans of a card are looser and treat other words as false.
  EXPECT_FALSE(user.Expired());
  EXPECT_EQ(user.UserGroup.Id(), "1002");
  EXPECT_EQ(user.UserGroup.Name(), "Visitors");
}

TEST(TUserTest, MemberWalkAppliesDuplicatesInOrder) {
  // A lookup by name could stop at the first match and give "First". Loading walks the members one
  // after another, so the later one overwrites the earlier.
  TUser user = LoadUser(R"({"name":"First","name":"Second"})");
  EXPECT_EQ(user.Name(), "Second");
}

TEST(TUserTest, MembersOfAnUnexpectedKindReadAsTheirText) {
  // None of these mismatches may throw. An object or array read as text gives "", the text "7"
  // gives no group id, and a list member that is not a list gives no entries.
  TUser user = LoadUser(
      R"({"name":{"a":1},"email":["x"],"user_group_id":"7","user_custom_fields":{"item":"x"},
          "cards":"12"})");
  EXPECT_EQ(user.Name(), "");
  EXPECT_EQ(user.Email(), "");
  EXPECT_EQ(user.UserGroup.Id(), "");
  EXPECT_TRUE(user.CampsAfegits.empty());
  EXPECT_TRUE(user.Cards.empty());
}

TEST(TUserTest, PhotoIsReadOnlyWhenAsked) {
  // The photo is skipped unless the second argument of Load is true, and the getter then stays
  // empty even though the JSON has the member.
  const std::string json = R"({"photo":"iVBORw0KGgo="})";
  EXPECT_EQ(LoadUser(json, false).Photo(), "");
  EXPECT_EQ(LoadUser(json, true).Photo(), "iVBORw0KGgo=");
}

// One row of the failure table. The name becomes part of the test's name, so it must be unique
// within the table and made of letters and digits.
struct FailingMember {
  const char* name;
  const char* json;

  // GoogleTest finds this function by argument lookup and prints the row's name in messages, where
  // it would otherwise dump the bytes of the struct.
  friend void PrintTo(const FailingMember& c, std::ostream* os) { *os << c.name; }
};

class TUserConversionFails : public ::testing::TestWithParam<FailingMember> {};

// The exception type matters: anything other than ApiError fails the test as well.
TEST_P(TUserConversionFails, Throws) { EXPECT_THROW(LoadUser(GetParam().json), ApiError); }

// 9223372036854775808 is one more than the largest signed 64-bit integer, and 1.5 must be refused,
// not cut down to 1. The last row shows that a bad value inside one card makes the load of the
// whole user throw.
INSTANTIATE_TEST_SUITE_P(
    Cases, TUserConversionFails,
    ::testing::Values(
        FailingMember{"LastModifiedBeyond64Bit", R"({"last_modified":"9223372036854775808"})"},
        FailingMember{"CardCountNotANumber", R"({"card_count":"two"})"},
        FailingMember{"CardCountDecimal", R"({"card_count":1.5})"},
        FailingMember{"ExpiredWord", R"({"expired":"yes"})"},
        FailingMember{"StartDatetimeNotADate", R"({"start_datetime":"soon"})"},
        FailingMember{"CardStatusNotANumber", R"({"cards":[{"id":"1","status":"on"}]})"}),
    [](const auto& p) { return std::string(p.param.name); });

// One entry of the user_custom_fields array and what should become of it. The count is 0 when the
// entry is dropped and 1 when it is kept; field and value are compared only in the second case.
struct CustomFieldCase {
  const char* name;
  const char* element;
  int count;
  const char* field;
  const char* value;

  friend void PrintTo(const CustomFieldCase& c, std::ostream* os) { *os << c.name; }
};

class TUserCustomFields : public ::testing::TestWithParam<CustomFieldCase> {};

TEST_P(TUserCustomFields, AppendOnlyNamedFields) {
  const CustomFieldCase& c = GetParam();
  // The element is pasted in as it stands, so each row must be a complete JSON value by itself.
  TUser user = LoadUser(std::string(R"({"user_custom_fields":[)") + c.element + "]}");
  // This has to stop the test on a mismatch, because reading index 0 of an empty vector below
  // would be undefined behaviour.
  ASSERT_EQ(static_cast<int>(user.CampsAfegits.size()), c.count);
  if (c.count == 1) {
    // The name of the custom field ends up as the Id of the entry, and its item as the Name.
    EXPECT_EQ(user.CampsAfegits[0].Id(), c.field);
    EXPECT_EQ(user.CampsAfegits[0].Name(), c.value);
  }
}

// A missing or empty field name drops the entry, while a missing item keeps it with an empty
// value. The order of the two members makes no difference. A number keeps the text it was written
// with, so 12.0 gives "12.0" and not "12".
INSTANTIATE_TEST_SUITE_P(
    Cases, TUserCustomFields,
    ::testing::Values(
        CustomFieldCase{"Plate", R"({"custom_field":{"name":"Matricula"},"item":"1234ABC"})", 1,
                        "Matricula", "1234ABC"},
        CustomFieldCase{"ItemFirst", R"({"item":"1234ABC","custom_field":{"name":"Matrícula"}})", 1,
                        "Matrícula", "1234ABC"},
        CustomFieldCase{"NoItemGivesEmptyValue", R"({"custom_field":{"name":"Matricula"}})", 1,
                        "Matricula", ""},
        CustomFieldCase{"NumberItemAsWritten", R"({"custom_field":{"name":"N"},"item":12.0})", 1,
                        "N", "12.0"},
        CustomFieldCase{"NoName", R"({"custom_field":{"id":"3"},"item":"1234ABC"})", 0, "", ""},
        CustomFieldCase{"EmptyName", R"({"custom_field":{"name":""},"item":"1234ABC"})", 0, "", ""},
        CustomFieldCase{"NoCustomField", R"({"item":"1234ABC"})", 0, "", ""},
        CustomFieldCase{"NotAnObject", R"("Matricula")", 0, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TUserTest, CustomFieldsKeepOrderAndNumbersTheirText) {
  // The entries must stay in document order, B before A, and 1.50 must keep its trailing zero,
  // which a detour through a floating point number would lose.
  TUser user = LoadUser(R"({"user_custom_fields":[
      {"custom_field":{"name":"B"},"item":"2"},{"custom_field":{"name":"A"},"item":1.50}]})");
  ASSERT_EQ(user.CampsAfegits.size(), 2u);
  EXPECT_EQ(user.CampsAfegits[0].Id(), "B");
  EXPECT_EQ(user.CampsAfegits[1].Id(), "A");
  EXPECT_EQ(user.CampsAfegits[1].Name(), "1.50");
}

TEST(TUserTest, CardsNeedAnIdAndReadLowerCaseTrueOnly) {
  // The first card has a card_id but no id and is left out, so the two that follow land at index 0
  // and 1. The bare number 13 reads as the text "13".
  TUser user = LoadUser(R"({"cards":[
      {"card_id":"999"},
      {"id":"12","card_id":"777","display_card_id":"0777","status":"1","is_blocked":true,
       "is_assigned":"True","mobile_card":"false"},
      {"id":13,"is_assigned":"true"}]})");
  ASSERT_EQ(user.Cards.size(), 2u);
  const TCard& a = user.Cards[0];
  EXPECT_EQ(a.Id(), "12");
  EXPECT_EQ(a.CardId(), "777");
  EXPECT_EQ(a.DisplayCardId(), "0777");
  EXPECT_EQ(a.Status(), 1);
  EXPECT_TRUE(a.IsBlocked());
  EXPECT_FALSE(a.IsAssigned()) << "\"True\" with a capital letter is false";
  EXPECT_FALSE(a.MobileCard());
  // No member of this card supplies a user id, and the enclosing user's record does not fill one
  // in either.
  EXPECT_EQ(a.UserId(), "");
  const TCard& b = user.Cards[1];
  EXPECT_EQ(b.Id(), "13");
  EXPECT_EQ(b.CardId(), "");
  EXPECT_TRUE(b.IsAssigned());
}

TEST(TUserTest, CardsComeAsAnArrayOrAsAnObjectWithRows) {
  // The same two cards in both accepted shapes: a plain array, and an object whose rows member
  // holds the array.
  for (const char* cards : {R"([{"id":"12","card_id":"777"},{"id":"13","card_id":"65198"}])",
                            R"({"total":"2","rows":[{"id":"12","card_id":"777"},)"
                            R"({"id":"13","card_id":"65198"}]})"}) {
    TUser user = LoadUser(std::string(R"({"cards":)") + cards + "}");
    ASSERT_EQ(user.Cards.size(), 2u) << cards;
    EXPECT_EQ(user.Cards[0].CardId(), "777");
    EXPECT_EQ(user.Cards[1].Id(), "13");
    EXPECT_EQ(user.Cards[1].CardId(), "65198");
  }
  // An object without rows, rows that are not an array, plain text and null all mean no cards, and
  // none of them is an error.
  for (const char* cards : {R"({"total":"0"})", R"({"rows":"none"})", R"("none")", "null"}) {
    EXPECT_TRUE(LoadUser(std::string(R"({"cards":)") + cards + "}").Cards.empty()) << cards;
  }
}

TEST(TUserTest, LoadAppendsWithoutClearing) {
  TUser user;
  JsonValue json = ParseJson(R"({"cards":[{"id":"1"}],
      "user_custom_fields":[{"custom_field":{"name":"F"},"item":"v"}]})");
  // Each call adds to the lists, so the same document loaded twice gives two cards and two fields.
  // Code that reuses a record for another user has to start from an empty one.
  user.Load(json, false);
  user.Load(json, false);
  EXPECT_EQ(user.Cards.size(), 2u);
  EXPECT_EQ(user.CampsAfegits.size(), 2u);
}

// A reader that asks for less keeps less: no cards, only the fields it accepts;
// the cards it does not keep are walked one at a time in the same order.
TEST(TUserTest, LoadKeepsWhatItIsAskedToKeep) {
  // The document has two cards members, one card without an id between valid ones, and two fields
  // named Plate, so that each filter below has something to reject.
  JsonValue json = ParseJson(R"({"user_id":"7","cards":[{"id":"1","card_id":"11"},{"x":0},
      {"id":"2","card_id":"22"}],"cards":[{"id":"3"}],"user_custom_fields":[
      {"custom_field":{"name":"Note"},"item":"n"},{"custom_field":{"name":"Plate"},"item":"A"},
      {"custom_field":{"name":"Plate"},"item":"B"}]})");
  TUserLoad what;
  what.cards = false;
  // The predicate gets the record as filled so far, which lets it limit the number of fields. Note
  // is refused by name, the first Plate is taken while the list is empty, and the second Plate is
  // refused because the list now has an entry.
  what.keep_field = [](const TUser& user, const std::string& name) {
    return user.CampsAfegits.empty() && name == "Plate";
  };
  TUser user;
  user.Load(json, what);
  EXPECT_EQ(user.UserId(), "7");
  EXPECT_TRUE(user.Cards.empty());
  ASSERT_EQ(user.CampsAfegits.size(), 1u);
  EXPECT_EQ(user.CampsAfegits[0].Name(), "A");

  std::vector<std::string> walked;
  // Joins id and card_id: "1" and "11" give "111", "2" and "22" give "222", and the last card has
  // no card_id and gives "3". The card without an id is not visited.
  ForEachUserCard(json, [&](const TCard& card) { walked.push_back(card.Id() + card.CardId()); });
  EXPECT_EQ(walked, (std::vector<std::string>{"111", "222", "3"}));
  // Also requires ToJson to write out both cards members, since the full load reaches three cards
  // only by appending from each of them.
  EXPECT_EQ(LoadUser(json.ToJson()).Cards.size(), walked.size()) << "as the full record has them";
}

TEST(TUsersTest, FindReturnsTheFirstIndexOrMinusOne) {
  TUsers users;
  EXPECT_EQ(users.Find("1"), -1);
  // The id "7" is stored at index 1 and again at index 2, so the search has to return 1.
  for (const char* id : {"5", "7", "7"}) users.user.emplace_back().SetUserId(id);
  EXPECT_EQ(users.Find("7"), 1);
  EXPECT_EQ(users.Find("5"), 0);
  // Ids are compared as text: "07" does not match "7" even though the numbers are equal.
  EXPECT_EQ(users.Find("07"), -1);
}

TEST(GroupsTest, FindIdMatchesExactNames) {
  TUserGroups groups;
  T2UserGroups groups2;
  EXPECT_EQ(groups.FindId("x"), "");
  // Only the first entry spells out std::pair. The type of the list is deduced from it, and the
  // other braces convert to that type.
  for (auto [id, name] : {std::pair{"1", "All Users"}, {"2", "Visitors"}, {"3", "Visitors"}}) {
    TIdName& g = groups.userGroup.emplace_back();
    g.SetId(id);
    g.SetName(name);
    T2UserGroup& g2 = groups2.userGroup.emplace_back();
    g2.SetId(id);
    g2.SetName(name);
  }
  // Two groups are called Visitors, with ids 2 and 3, and the earlier one wins in both list types.
  EXPECT_EQ(groups.FindId("Visitors"), "2");
  EXPECT_EQ(groups2.FindId("Visitors"), "2");
  EXPECT_EQ(groups.FindId("visitors"), "");
  EXPECT_EQ(groups2.FindId("Nobody"), "");
}

// A group's JSON with the depth and parent id it should produce. The three rows differ in which of
// the two members is present.
struct GroupCase {
  const char* name;
  const char* json;
  const char* id;
  int depth;
  const char* parent;

  friend void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }
};

class T2UserGroupLoad : public ::testing::TestWithParam<GroupCase> {};

TEST_P(T2UserGroupLoad, FillsDepthAndParent) {
  T2UserGroup group;
  group.Load(ParseJson(GetParam().json));
  EXPECT_EQ(group.Id(), GetParam().id);
  EXPECT_EQ(group.Depth(), GetParam().depth);
  EXPECT_EQ(group.ParentId(), GetParam().parent);
}

// The depth decides whether a parent is set at all. With a depth and a parent_id the parent is
// that id; with a depth alone the group becomes its own parent, here "1"; without a depth the
// parent stays empty even though parent_id is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, T2UserGroupLoad,
    ::testing::Values(
        GroupCase{"WithParent", R"({"id":"1002","name":"V","depth":"1","parent_id":{"id":"1"}})",
                  "1002", 1, "1"},
        GroupCase{"DepthNoParentIsOwnId", R"({"id":"1","name":"All","depth":0})", "1", 0, "1"},
        GroupCase{"NoDepthNoParent", R"({"id":"5","parent_id":{"id":"1"}})", "5", 0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TWiegandFormatTest, LoadsByPathAndKeepsLengthWhenMissing) {
  TWiegandFormat with;
  with.Load(ParseJson(R"({"id":"0","name":"26 bit","description":"H10301","length":"26"})"));
  EXPECT_EQ(with.Id(), "0");
  EXPECT_EQ(with.Name(), "26 bit");
  EXPECT_EQ(with.Description(), "H10301");
  EXPECT_EQ(with.Length(), 26);
  TWiegandFormat without;
  without.Load(ParseJson(R"({"id":"1","name":"37 bit"})"));
  // A missing length leaves the field as it was, which is 0 for a new record.
  EXPECT_EQ(without.Length(), 0);
  EXPECT_THROW(without.Load(ParseJson(R"({"length":"long"})")), ApiError);
}

TEST(TEventTypeTest, LoadsCodeNameAndBooleans) {
  TEventType t;
  t.Load(ParseJson(
      R"({"code":"4096","name":"ENROLL_SUCCESS","description":"d","alterable":"TRUE","enable_alert":0})"));
  // Booleans of this record accept "TRUE" in capitals and the bare number 0 as false, while a word
  // such as "maybe" throws.
  EXPECT_EQ(t.Code(), 4096);
  EXPECT_EQ(t.Name(), "ENROLL_SUCCESS");
  EXPECT_EQ(t.Description(), "d");
  EXPECT_TRUE(t.Alterable());
  EXPECT_FALSE(t.EnableAlert());
  EXPECT_THROW(t.Load(ParseJson(R"({"alterable":"maybe"})")), ApiError);
}

TEST(TMarcatgeTest, LoadsEventWithNestedReferences) {
  TMarcatge m;
  m.Load(ParseJson(R"({"id":"17","datetime":"2024-05-01T08:00:00.00Z",
      "server_datetime":"2024-05-01T08:00:01.00Z","tna_key":"0","hint":"123",
      "user_id":{"user_id":"65","name":"Anna"},"user_group_id":{"id":"1","name":"All"},
      "device_id":{"id":"541530887","name":"BioEntry"},"event_type_id":{"code":"4865"}})"));
  EXPECT_EQ(m.Id(), 17);
  // Event times are kept exactly as received, with their two digit fraction, unlike the dates of a
  // user, which are parsed.
  EXPECT_EQ(m.Datetime(), "2024-05-01T08:00:00.00Z");
  EXPECT_EQ(m.ServerDatetime(), "2024-05-01T08:00:01.00Z");
  EXPECT_EQ(m.TnaKey(), 0);
  EXPECT_EQ(m.Hint(), "123");
  // The nested user carries its id under "user_id", where the nested group and device use "id".
  EXPECT_EQ(m.User.Id(), "65");
  EXPECT_EQ(m.User.Name(), "Anna");
  EXPECT_EQ(m.UserGroup.Id(), "1");
  EXPECT_EQ(m.Device.Id(), "541530887");
  EXPECT_EQ(m.Device.Name(), "BioEntry");
  EXPECT_EQ(m.EventType.Code(), 0) << "event type is never filled";
}

// A record's own hint, the one it is compared with, and whether its own counts as strictly bigger.
struct HintCase {
  const char* name;
  const char* mine;
  const char* theirs;
  bool bigger;

  friend void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }
};

class HintBiggerCases : public ::testing::TestWithParam<HintCase> {};

TEST_P(HintBiggerCases, Compares) {
  TMarcatge m;
  m.SetHint(GetParam().mine);
  EXPECT_EQ(m.HintBigger(GetParam().theirs), GetParam().bigger);
}

// Length is compared first, so "000" beats "99" whatever the digits say. Between hints of equal
// length the digits decide, and equal hints give false. A twenty digit hint does not fit a signed
// 64-bit integer, so the rows change either the first or the last digit to show that no part of it
// is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, HintBiggerCases,
    ::testing::Values(
        HintCase{"LongerWins", "100", "99", true}, HintCase{"ShorterLoses", "99", "100", false},
        HintCase{"LongerWinsWhateverDigits", "000", "99", true},
        HintCase{"TwentyDigitsLastDigitUp", "12345678901234567891", "12345678901234567890", true},
        HintCase{"TwentyDigitsLastDigitDown", "12345678901234567890", "12345678901234567891",
                 false},
        HintCase{"TwentyDigitsEqual", "12345678901234567890", "12345678901234567890", false},
        HintCase{"TwentyDigitsHeadDecides", "22345678901234567890", "12345678901234567899", true},
        HintCase{"ShortEqual", "42", "42", false}, HintCase{"ShortBigger", "43", "42", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TMarcatgeTest, HintBiggerFailsOnNonNumbers) {
  TMarcatge m;
  // Both hints have three characters, so their length settles nothing and the text has to be read
  // as a number, which throws.
  m.SetHint("abc");
  EXPECT_THROW(m.HintBigger("123"), ApiError);
}

// The expected result is one of the two inputs exactly as written, never a reformatted date.
struct DatetimeCase {
  const char* name;
  const char* mine;
  const char* theirs;
  const char* result;

  friend void PrintTo(const DatetimeCase& c, std::ostream* os) { *os << c.name; }
};

class DatetimeBiggerCases : public ::testing::TestWithParam<DatetimeCase> {};

TEST_P(DatetimeBiggerCases, ReturnsTheLater) {
  TMarcatge m;
  m.SetDatetime(GetParam().mine);
  EXPECT_EQ(m.DatetimeBigger(GetParam().theirs), GetParam().result);
}

// The texts are compared as points in time: 10:00 at +02:00 is 08:00 UTC, so a record at 08:30Z is
// the later one. For equal times the argument's spelling is returned. If either side is not a date
// the record's own text comes back, even when that is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatetimeBiggerCases,
    ::testing::Values(
        DatetimeCase{"EmptyArgument", "2024-05-01T08:00:00Z", "", "2024-05-01T08:00:00Z"},
        DatetimeCase{"ArgumentLater", "2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z",
                     "2024-05-01T09:00:00Z"},
        DatetimeCase{"RecordLater", "2024-05-01T10:00:00Z", "2024-05-01T09:00:00Z",
                     "2024-05-01T10:00:00Z"},
        DatetimeCase{"EqualGivesArgument", "2024-05-01T08:00:00.00Z", "2024-05-01T08:00:00Z",
                     "2024-05-01T08:00:00Z"},
        DatetimeCase{"OffsetApplied", "2024-05-01T08:30:00Z", "2024-05-01T10:00:00+02:00",
                     "2024-05-01T08:30:00Z"},
        DatetimeCase{"ArgumentNotADate", "2024-05-01T08:00:00Z", "later", "2024-05-01T08:00:00Z"},
        DatetimeCase{"RecordNotADate", "", "2024-05-01T08:00:00Z", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TDeviceTest, LoadsGroupAndType) {
  TDevice d;
  d.Load(ParseJson(R"({"id":"541530887","name":"BioEntry W2","status":"1",
      "device_group_id":{"id":"1","name":"All Devices"},"device_type_id":{"id":"7","name":"W2"}})"));
  EXPECT_EQ(d.Id(), "541530887");
  EXPECT_EQ(d.Name(), "BioEntry W2");
  EXPECT_EQ(d.Status(), 1);
  EXPECT_EQ(d.DeviceGroup.Name(), "All Devices");
  EXPECT_EQ(d.DeviceType.Id(), "7");
}

TEST(TIdNameTest, LoadsIdAndNameOnly) {
  TIdName n;
  n.Load(ParseJson(R"({"id":3,"name":"Door","parent_id":"9"})"));
  EXPECT_EQ(n.Id(), "3");
  EXPECT_EQ(n.Name(), "Door");
  // The parent_id in the JSON is ignored here, so the numeric default stays. In T2UserGroup the
  // parent id is text and is filled.
  EXPECT_EQ(n.ParentId(), 0);
}

}  // namespace

namespace {

// Every integer a record reads, at the ends of the 64-bit range.
struct WideInteger {
  const char* name;
  // Puts the digits into a JSON snippet, loads the record and returns the one integer under test.
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  std::int64_t (*load)(const std::string& text);
};

class RecordIntegers : public ::testing::TestWithParam<WideInteger> {};

TEST_P(RecordIntegers, TakeTheWholeSixtyFourBitRange) {
  // Both ends of the range, plus a value beyond 32 bits that a narrower field or getter would
  // change.
  for (const char* text : {"9223372036854775807", "-9223372036854775808", "1700000000000"}) {
    EXPECT_EQ(GetParam().load(text), std::stoll(text)) << text;
  }
  // One past the maximum must throw, not wrap round to a negative number.
  EXPECT_THROW(GetParam().load("9223372036854775808"), ApiError);
}

// Serves the records whose Load is called with the JSON alone. TUser goes through LoadUser, which
// also passes the photo flag.
template <typename Record>
Record LoadRecord(const std::string& json) {
  Record r;
  r.Load(ParseJson(json));
  return r;
}

// Most rows put the digits in quotes, while card_count and tna_key take them bare, so both
// spellings have to reach the full range.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordIntegers,
    ::testing::Values(
        WideInteger{"UserLastModified",
                    [](const std::string& digits) {
                      return LoadUser(R"({"last_modified":")" + digits + "\"}").LastModified();
                    }},
        WideInteger{"UserCardCount",
                    [](const std::string& digits) {
                      return LoadUser(R"({"card_count":)" + digits + "}").CardCount();
                    }},
        WideInteger{
            "UserFaceTemplateCount",
            [](const std::string& digits) {
              return LoadUser(R"({"face_template_count":")" + digits + "\"}").FaceTemplateCount();
            }},
        WideInteger{"UserFingerprintTemplateCount",
                    [](const std::string& digits) {
                      return LoadUser(R"({"fingerprint_template_count":")" + digits + "\"}")
                          .FingerprintTemplateCount();
                    }},
        WideInteger{"CardStatus",
                    [](const std::string& digits) {
                      // The card needs its id, because a card without one is dropped and at(0)
                      // would then throw std::out_of_range.
                      return LoadUser(R"({"cards":[{"id":"1","status":")" + digits + R"("}]})")
                          .Cards.at(0)
                          .Status();
                    }},
        WideInteger{"EventTypeCode",
                    [](const std::string& digits) {
                      return LoadRecord<TEventType>(R"({"code":")" + digits + "\"}").Code();
                    }},
        WideInteger{"EventId",
                    [](const std::string& digits) {
                      return LoadRecord<TMarcatge>(R"({"id":")" + digits + "\"}").Id();
                    }},
        WideInteger{"EventTnaKey",
                    [](const std::string& digits) {
                      return LoadRecord<TMarcatge>(R"({"tna_key":)" + digits + "}").TnaKey();
                    }},
        WideInteger{"DeviceStatus",
                    [](const std::string& digits) {
                      return LoadRecord<TDevice>(R"({"status":")" + digits + "\"}").Status();
                    }},
        WideInteger{
            "GroupDepth",
            [](const std::string& digits) {
              return LoadRecord<T2UserGroup>(R"({"id":"1","depth":")" + digits + "\"}").Depth();
            }},
        WideInteger{"WiegandLength",
                    [](const std::string& digits) {
                      return LoadRecord<TWiegandFormat>(R"({"length":")" + digits + "\"}").Length();
                    }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
