/*
 * Pins down the JSON reader, writer and builder: what text is accepted, how values are looked up,
 * and how they are written back. Parsed documents are checked through ToJson, Text, Get and
 * FindValue, and bad input must throw JsonError. The later tests cover lifetime and addresses,
 * namely that a copied part survives its document and that looked-up pointers survive a move.
 */
#include "api_client/Json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using api_client::IsJsonNumber;
using api_client::JsonBuilder;
using api_client::JsonError;
using api_client::JsonValue;
using api_client::ParseJson;

struct RoundTrip {
  const char* name;
  const char* input;
  const char* compact;

  friend void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(JsonRoundTrip, WritesBackAsRead) {
  EXPECT_EQ(ParseJson(GetParam().input).ToJson(), GetParam().compact);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRoundTrip,
    ::testing::Values(RoundTrip{"TrailingZeroKept", R"({"a": 1.50})", R"({"a":1.50})"},
                      RoundTrip{"LongIntegerWhole", R"([1234567890123456789012345])",
                                R"([1234567890123456789012345])"},
                      RoundTrip{"ExponentAsWritten", R"([1E+05, -0, 2e-3])", R"([1E+05,-0,2e-3])"},
                      RoundTrip{"MemberOrderKept", R"({"z":1,"a":2,"m":3})",
                                R"({"z":1,"a":2,"m":3})"},
                      RoundTrip{"DuplicatesKept", R"({"a":1,"a":"x"})", R"({"a":1,"a":"x"})"},
                      RoundTrip{"EscapesDecodedAndRewritten", R"(["\u00e9\"\\\n\u0001"])",
                                "[\"\xC3\xA9\\\"\\\\\\n\\u0001\"]"},
                      RoundTrip{"Literals", R"( [ true , false , null ] )", R"([true,false,null])"},
                      RoundTrip{"EmptyContainers", R"({"o":{},"a":[]})", R"({"o":{},"a":[]})"}),
    [](const auto& p) { return std::string(p.param.name); });

struct TextCase {
  const char* name;
  const char* json;
  const char* text;

  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class JsonText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonText, FollowsTheTextRule) {
  // The value is wrapped in a member so that it is read as part of a document, as callers meet it.
  JsonValue doc = ParseJson(std::string("{\"v\":") + GetParam().json + "}");
  ASSERT_NE(doc.Get("v"), nullptr);
  EXPECT_EQ(doc.Get("v")->Text(), GetParam().text);
}

// Scalars give their text, with numbers as written and null as the word "null". Objects and arrays
// give an empty text, so an empty result does not tell a container from an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonText,
    ::testing::Values(TextCase{"String", R"("abc")", "abc"},
                      TextCase{"StringWithQuote", R"("a\"b")", "a\"b"},
                      TextCase{"Number", "12e1", "12e1"}, TextCase{"Decimal", "1.50", "1.50"},
                      TextCase{"True", "true", "true"}, TextCase{"False", "false", "false"},
                      TextCase{"Null", "null", "null"}, TextCase{"Object", R"({"a":1})", ""},
                      TextCase{"Array", "[1,2]", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JsonValueTest, DuplicateMembersStayInOrderAndGetTakesTheFirst) {
  JsonValue doc = ParseJson(R"({"k":"first","other":0,"k":"second"})");
  ASSERT_EQ(doc.Members().size(), 3u);
  EXPECT_EQ(doc.Members()[0].name, "k");
  EXPECT_EQ(doc.Members()[2].value.Text(), "second");
  EXPECT_EQ(doc.Get("k")->Text(), "first");
  EXPECT_EQ(doc.Get("K"), nullptr) << "names compare case-sensitively";
}

struct PathCase {
  const char* name;
  const char* path;
  const char* text;  // nullptr: not found

  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class JsonPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(JsonPath, LooksUpDottedPaths) {
  JsonValue doc = ParseJson(
      R"({"UserCollection":{"total":"2","rows":[{"id":"a"},{"id":"b"}]},"x":"plain","x":"late"})");
  const JsonValue* found = doc.FindValue(GetParam().path);
  if (GetParam().text == nullptr) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Text(), GetParam().text);
  }
}

// Indexes count from zero: rows has two entries, so rows[1] is "b" and rows[2] is not found. A bad
// path, an index on an object or a step into a scalar gives nullptr and does not throw.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPath,
    ::testing::Values(PathCase{"Nested", "UserCollection.total", "2"},
                      PathCase{"IndexedArray", "UserCollection.rows[1].id", "b"},
                      PathCase{"FirstOfDuplicates", "x", "plain"},
                      PathCase{"MissingMember", "UserCollection.count", nullptr},
                      PathCase{"IndexOutOfRange", "UserCollection.rows[2].id", nullptr},
                      PathCase{"IndexOnObject", "UserCollection[0]", nullptr},
                      PathCase{"ThroughAScalar", "x.y", nullptr},
                      PathCase{"BadIndex", "UserCollection.rows[a]", nullptr},
                      PathCase{"CaseMatters", "usercollection.total", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

class JsonMalformed : public ::testing::TestWithParam<std::string> {};

TEST_P(JsonMalformed, IsRefused) { EXPECT_THROW(ParseJson(GetParam()), JsonError); }

// These include an empty text, a trailing comma, text after the value, single quotes and a number
// with a leading zero.
INSTANTIATE_TEST_SUITE_P(Cases, JsonMalformed,
                         ::testing::Values("", "{", "[1,]", "{} x", "NaN", "{'a':1}", "not json",
                                           "{\"a\":01}", "[\"unterminated]"));

TEST(JsonDepthTest, DeepNestingIsRefusedWithoutCrashing) {
  // A parser that recurses without a limit could exhaust the stack on 100000 open brackets, so
  // depth has to end in an ordinary JsonError.
  std::string deep(100000, '[');
  EXPECT_THROW(ParseJson(deep + std::string(100000, ']')), JsonError);

  // The limit itself is allowed: kJsonMaxDepth nested arrays parse, and one more pair of brackets
  // is refused.
  std::string at_limit =
      std::string(api_client::kJsonMaxDepth, '[') + std::string(api_client::kJsonMaxDepth, ']');
  EXPECT_NO_THROW(ParseJson(at_limit));
  EXPECT_THROW(ParseJson("[" + at_limit + "]"), JsonError);
}

TEST(JsonBuilderTest, EscapesEveryTextSoTheStructureHolds) {
  // Pasted in raw, this text would close its string and add an admin member. It is used both as a
  // value and as a key, since each needs escaping.
  const std::string hostile = "x\",\"admin\":true,\"y\":\"\\\r\n\t\x01";
  JsonBuilder b;
  b.StartObject().Key("name").String(hostile).Key(hostile).Int(1).EndObject();
  JsonValue back = ParseJson(b.str());
  // Exactly two members, and no admin below, show that the text stayed inside its quotes.
  ASSERT_EQ(back.Members().size(), 2u);
  EXPECT_EQ(back.Get("name")->Text(), hostile);
  EXPECT_EQ(back.Members()[1].name, hostile);
  EXPECT_EQ(back.Get("admin"), nullptr);
}

TEST(JsonBuilderTest, WritesBareNumbersOnlyWhenTheyAreNumbers) {
  JsonBuilder b;
  b.StartArray().Number("-0.5e3").Number("12").Bool(false).Null().EndArray();
  EXPECT_EQ(b.str(), "[-0.5e3,12,false,null]");

  for (const char* bad : {"", "1,2", "1}", "abc", "1 ", "+1", "01", "1.", ".5", "0x1"}) {
    // A fresh builder for each text keeps one refused number from affecting the next check.
    JsonBuilder c;
    c.StartArray();
    EXPECT_THROW(c.Number(bad), JsonError) << bad;
  }
}

struct NumberCase {
  const char* text;
  bool valid;

  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class JsonNumberGrammar : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumberGrammar, Matches) { EXPECT_EQ(IsJsonNumber(GetParam().text), GetParam().valid); }

// The grammar is JSON's own: a digit must follow the minus sign, the point and the exponent mark,
// so "-", "1.e5" and "1e" fail. A leading zero may not be followed by another digit.
INSTANTIATE_TEST_SUITE_P(Cases, JsonNumberGrammar,
                         ::testing::Values(NumberCase{"0", true}, NumberCase{"-0", true},
                                           NumberCase{"10.25", true}, NumberCase{"1e9", true},
                                           NumberCase{"1E-9", true}, NumberCase{"-", false},
                                           NumberCase{"1e", false}, NumberCase{"00", false},
                                           NumberCase{"1.e5", false}, NumberCase{"Infinity", false},
                                           NumberCase{"1 2", false}));

}  // namespace

namespace {

TEST(JsonViewTest, APartOutlivesItsDocument) {
  JsonValue part;
  {
    JsonValue doc = ParseJson(R"({"a":{"b":[1,"two",{"c":null}]}})");
    // The copy is taken from inside a document that is destroyed at the end of this block. It has
    // to keep what it needs alive, or the reads below would use freed memory.
    part = *doc.FindValue("a.b");
  }
  ASSERT_EQ(part.Items().size(), 3u);
  EXPECT_EQ(part.Items()[1].Text(), "two");
  EXPECT_EQ(part.ToJson(), R"([1,"two",{"c":null}])");
}

TEST(JsonViewTest, EscapedNamesAreFoundByTheirDecodedText) {
  JsonValue doc = ParseJson(R"({"n\u0061me":"x","q\"":"y","a\\":1})");
  ASSERT_NE(doc.Get("name"), nullptr);
  EXPECT_EQ(doc.Get("name")->Text(), "x");
  EXPECT_EQ(doc.Get("q\"")->Text(), "y");
  EXPECT_EQ(doc.Get("a\\")->Text(), "1");
  EXPECT_EQ(doc.Members()[1].name, "q\"");
}

TEST(JsonViewTest, StringsHoldingBracketsAndQuotesDoNotEndTheirContainer) {
  // The first string ends in an escaped backslash, so the quote after it really closes the string.
  // A scan that took that quote as escaped, or counted brackets inside strings, would lose member
  // b.
  JsonValue doc = ParseJson(R"({"a":["]}\\",{"k":"}\"]"}],"b":"after"})");
  ASSERT_EQ(doc.Members().size(), 2u);
  EXPECT_EQ(doc.Get("b")->Text(), "after");
  EXPECT_EQ(doc.FindValue("a[0]")->Text(), "]}\\");
  EXPECT_EQ(doc.FindValue("a[1].k")->Text(), "}\"]");
}

TEST(JsonViewTest, PointersFromGetStayValidAfterTheValueMoves) {
  JsonValue doc = ParseJson(R"({"x":{"y":"1"},"z":"2"})");
  const JsonValue* y = doc.FindValue("x.y");
  const JsonValue* z = doc.Get("z");
  EXPECT_EQ(doc.Get("z"), z) << "the same member is handed out once";
  // Callers may hold pointers from Get and FindValue while the document moves to a new owner. They
  // are read through moved's lifetime here, so the members must not change address.
  JsonValue moved = std::move(doc);
  EXPECT_EQ(y->Text(), "1");
  EXPECT_EQ(z->Text(), "2");
}

TEST(JsonViewTest, BuiltValuesWriteAsParsedOnes) {
  JsonValue obj = JsonValue::MakeObject();
  JsonValue list = JsonValue::MakeArray();
  // A default-built JsonValue is null, which gives the third entry. Push and Add return the
  // container, so calls can be chained.
  list.Push(JsonValue::MakeNumber("1.50")).Push(JsonValue::MakeString("a\"\n")).Push(JsonValue());
  obj.Add("list", list).Add("ok", JsonValue::MakeBool(true));
  EXPECT_EQ(obj.ToJson(), R"({"list":[1.50,"a\"\n",null],"ok":true})");
  EXPECT_EQ(obj.FindValue("list[1]")->Text(), "a\"\n");
  // Add works on objects and Push on arrays; using the wrong one throws and does not convert the
  // value.
  EXPECT_THROW(list.Add("k", obj), JsonError);
  EXPECT_THROW(obj.Push(list), JsonError);
}

}  // namespace
