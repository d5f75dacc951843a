// A page of a users listing read in one pass gives what the member walks give:
// ReadResponse, FindValue and TUser::Load over the parsed answer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api_client/UserPage.h"

namespace {

using namespace api_client;

constexpr std::size_t kRows = 100;  // more than any page here holds

// Everything a user record holds, as one text to compare.
std::string Describe(const TUser& u) {
  std::ostringstream out;
  out << u.UserId() << "|" << u.Name() << "|" << u.Disabled() << "|" << u.CardCount() << "|"
      << u.FaceTemplateCount() << "|" << u.FingerprintTemplateCount() << "|" << u.LastModified()
      << "|" << u.Email() << "|" << u.PhoneNumber() << "|" << u.PasswordExist() << "|"
      << u.PhotoExist() << "|" << u.Photo() << "|" << u.PinExist() << "|" << u.Status() << "|"
      << u.StartDatetime().time_since_epoch().count() << "|"
      << u.ExpiryDatetime().time_since_epoch().count() << "|" << u.Expired() << "|"
      << u.HasCardCount() << u.HasCards() << u.HasCustomFields() << "|" << u.UserGroup.Id() << "/"
      << u.UserGroup.Name() << "|";
  for (const auto& f : u.CampsAfegits) out << "[" << f.Id() << "=" << f.Name() << "]";
  out << "|";
  for (const auto& c : u.Cards) {
    out << "[" << c.Id() << "," << c.CardId() << "," << c.DisplayCardId() << "," << c.Status()
        << "," << c.IsBlocked() << c.IsAssigned() << c.MobileCard() << "]";
  }
  return out.str();
}

// The row as TUser::Load reads it: the record, or the error it raised.
std::string Loaded(const std::string& row, const TUserLoad& what) {
  TUser user;
  try {
    user.Load(ParseJson(row), what);
  } catch (const ApiError& e) {
    return std::string("error: ") + e.what();
  }
  return Describe(user);
}

std::string Read(const TUserPageRow& row) {
  return row.error.empty() ? Describe(row.user) : "error: " + row.error;
}

std::string PageOf(const std::vector<std::string>& rows) {
  std::string text =
      R"({"UserCollection":{"total":")" + std::to_string(rows.size()) + R"(","rows":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) text += (i > 0 ? "," : "") + rows[i];
  return text + R"(]},"Response":{"code":"0","message":"Success"}})";
}

TEST(UserPageTest, EachRowIsTheUserThatTheMemberWalkLoads) {
  const std::vector<std::string> rows = {
      R"({"user_id":"65","name":"Anna \"A\" Puig","disabled":"true","card_count":"2",)"
      R"("face_template_count":1,"fingerprint_template_count":"3","last_modified":"2147483647",)"
      R"("email":"anna@example.com","phone":"+34 600","password_exists":"false",)"
      R"("photo_exists":true,"pin_exists":"false","status":"AC","photo":"AAAA",)"
      R"("start_datetime":"2001-01-01T00:00:00.00Z","expiry_datetime":"2030-12-31T23:59:00.5+01:00",)"
      R"("expired":"FALSE","user_group_id":{"id":"1002","name":"Visitors","x":[1]},"unknown":{"x":1}})",
      // Custom fields: the last "item" and the last name win; an element without a name is dropped.
      R"({"user_id":"7","user_custom_fields":[{"custom_field":{"id":"1","name":"Plate"},)"
      R"("item":"1234ABC"},{"item":"x"},{"item":"9","custom_field":{"name":"Other"}},)"
      R"({"custom_field":{"name":"Pla\u0074e"},"item":{"o":1}},7,[1],)"
      R"({"custom_field":[],"item":"z"}],"user_custom_fields":[{"custom_field":{"name":"Plate"},"item":"2"}]})",
      // Cards as an array and as an object holding "rows"; the first of each member counts.
      R"({"user_id":"8","cards":[{"id":"1","card_id":"77","card_id":"78","status":"1",)"
      R"("is_blocked":"true","is_assigned":"false","mobile_card":true},{"card_id":"no id"},)"
      R"({"id":{"x":1},"display_card_id":"D"},5],"cards":{"total":"1","rows":[{"id":"9"}],"rows":[{"id":"10"}]}})",
      R"({"user_id":"9","cards":{"rows":{"id":"1"}},"user_custom_fields":{"a":1},"user_group_id":"1"})",
      // Texts where containers stand, and containers where texts stand.
      R"({"user_id":["1"],"name":{"a":"b"},"email":null,"phone":12.5e3,"disabled":false})",
      // The first error ends the row; the first "user_id" names it.
      R"({"user_id":"10","user_id":"11","last_modified":"x","name":"after the error"})",
      R"({"name":"bad card","cards":[{"id":"1","status":"busy"}],"user_id":"12"})",
      R"({"start_datetime":"yesterday"})",
      R"({"card_count":"99999999999999999999"})",
      R"("a row that is no object")",
      R"([{"user_id":"13"}])",
      R"({})",
  };
  TUserLoad plain;
  TUserLoad photo_no_cards;
  photo_no_cards.photo = true;
  photo_no_cards.cards = false;
  TUserLoad first_plate;
  first_plate.keep_field = [](const TUser& user, const std::string& name) {
    return user.CampsAfegits.empty() && name == "Plate";
  };
  for (const TUserLoad* what : {&plain, &photo_no_cards, &first_plate}) {
    TUserPage page;
    ReadUserPage(page, PageOf(rows), *what, kRows);
    ASSERT_EQ(page.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i]);
      EXPECT_EQ(Read(page.rows[i]), Loaded(rows[i], *what));
      const JsonValue row = ParseJson(rows[i]);
      const JsonValue* id = row.IsObject() ? row.Get("user_id") : nullptr;
      EXPECT_EQ(page.rows[i].first_id, id != nullptr ? id->Text() : "");
    }
  }
}

TEST(UserPageTest, WithoutDetailsOnlyTheListingsOwnTextsAreRead) {
  const std::string row =
      R"({"user_id":"5","name":"N","last_modified":"12","card_count":"1","email":"e",)"
      R"("start_datetime":"not a date","user_custom_fields":[{"custom_field":{"name":"P"},"item":"1"}],)"
      R"("cards":[{"id":"3","card_id":"4"}],"user_group_id":{"id":"2"}})";
  TUserLoad brief;
  brief.details = false;
  TUserPage page;
  ReadUserPage(page, PageOf({row}), brief, kRows);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(Read(page.rows[0]), Loaded(row, brief));
  const TUser& user = page.rows[0].user;
  EXPECT_EQ(user.UserId(), "5");
  EXPECT_EQ(user.Name(), "N");
  EXPECT_EQ(user.LastModified(), 12);
  EXPECT_TRUE(user.HasCardCount());
  EXPECT_EQ(user.Email(), "") << "not read";
  ASSERT_EQ(user.CampsAfegits.size(), 1u);
  ASSERT_EQ(user.Cards.size(), 1u);
  EXPECT_EQ(user.Cards[0].CardId(), "4");
  EXPECT_EQ(user.UserGroup.Id(), "2");
}

struct AnswerCase {
  const char* text;
  bool has_code;
  const char* code;
  const char* first_code;
  const char* message;
  bool has_collection;
  bool has_total;
  const char* total;
  std::size_t rows;
};

TEST(UserPageTest, TheAnswerGivesWhatReadResponseAndFindValueFind) {
  const std::vector<AnswerCase> cases = {
      {R"({"Response":{"code":"0","message":"Success"},"UserCollection":{"rows":[{},{}],"total":"2"}})",
       true, "0", "0", "Success", true, true, "2", 2},
      {R"({"Response":{"code":"10","code":"0","message":{"x":1}},"Response":{"code":"5"}})", true,
       "0", "10", "", false, false, "", 0},
      {R"({"Response":"no object","UserCollection":[{"rows":[{}]}]})", false, "", "", "", true,
       false, "", 0},
      {R"({"UserCollection":{"total":7,"total":"8","rows":{"a":{}},"rows":[{}]},)"
       R"("UserCollection":{"rows":[{},{}]}})",
       false, "", "", "", true, true, "7", 0},
      {R"({"UserCollection":{"total":{"n":1},"rows":[[],"x",{}]}})", false, "", "", "", true, true,
       "", 3},
      {R"({"other":{"UserCollection":{"rows":[{}]}}})", false, "", "", "", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TUserPage page;
    ReadUserPage(page, c.text, TUserLoad{}, kRows);
    EXPECT_EQ(page.has_code, c.has_code);
    EXPECT_EQ(page.code, c.code);
    EXPECT_EQ(page.first_code, c.first_code);
    EXPECT_EQ(page.message, c.message);
    EXPECT_EQ(page.has_collection, c.has_collection);
    EXPECT_EQ(page.has_total, c.has_total);
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.rows.size(), c.rows);
    // The same as the parsed answer's walks.
    const JsonValue answer = ParseJson(c.text);
    const JsonValue* total = answer.FindValue("UserCollection.total");
    EXPECT_EQ(page.has_total, total != nullptr);
    if (total != nullptr) {
      EXPECT_EQ(page.total, total->Text());
    }
    EXPECT_EQ(page.has_collection, answer.Get("UserCollection") != nullptr);
    EXPECT_EQ(page.Answer().ToJson(), answer.ToJson());
  }
}

TEST(UserPageTest, ATextThatDoesNotParseFailsAsTheParserFailsIt) {
  const std::string deep(300, '[');
  const std::vector<std::string> texts = {
      R"({"UserCollection":{"rows":[{"user_id":"1"},]}})",
      R"({"UserCollection":{}} trailing)",
      R"({"a":"\x"})",
      "",
      R"({"UserCollection":{"rows":)" + deep,
      R"({"a":)" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    std::string expected;
    try {
      ParseJson(text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      expected = e.what();
    }
    TUserPage page;
    try {
      ReadUserPage(page, text, TUserLoad{}, kRows);
      ADD_FAILURE() << "read";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // Nesting up to the limit is read.
  TUserPage page;
  const std::size_t inner = kJsonMaxDepth - 1;
  ReadUserPage(page, "{\"a\":" + std::string(inner, '[') + std::string(inner, ']') + "}",
               TUserLoad{}, kRows);
  for (const char* text : {"[]", R"("text")", "12"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ReadUserPage(page, text, TUserLoad{}, kRows), JsonError);
  }
}

TEST(UserPageTest, APageReadIntoTheOneBeforeKeepsNothingOfIt) {
  TUserPage page;
  ReadUserPage(page, PageOf({R"({"user_id":"1","card_count":"1"})", R"({"user_id":"2"})"}),
               TUserLoad{}, kRows);
  ReadUserPage(page, R"({"UserCollection":{"rows":[{"user_id":"3"}]}})", TUserLoad{}, kRows);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].user.UserId(), "3");
  EXPECT_FALSE(page.rows[0].user.HasCardCount());
  EXPECT_FALSE(page.has_code);
  EXPECT_FALSE(page.has_total);
}

TEST(UserPageTest, RowsPastTheMostKeptAreCountedAndNotKept) {
  std::vector<std::string> rows;
  for (int id = 1; id <= 5; ++id) rows.push_back(R"({"user_id":")" + std::to_string(id) + "\"}");
  rows.push_back(R"({"user_id":"6","last_modified":"x"})");
  TUserPage page;
  ReadUserPage(page, PageOf(rows), TUserLoad{}, 3);
  EXPECT_EQ(page.row_count, 6);
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[2].user.UserId(), "3");
  EXPECT_TRUE(page.rows[2].error.empty());
  EXPECT_TRUE(page.Answer().IsObject()) << "the text kept whole";
}

}  // namespace
