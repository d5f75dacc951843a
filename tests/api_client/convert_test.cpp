/*
 * Checks the conversions between text and integers, booleans and UTC dates, mainly through tables
 * of accepted and refused inputs. A row either names the expected value or marks the text as
 * refused, and a refusal must throw ApiError. Dates are read and then written back, so those rows
 * exercise both directions together.
 */
#include "api_client/Convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using api_client::ApiError;

struct IntCase {
  const char* text;
  std::optional<std::int32_t> value;  // nullopt: refused

  friend void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class StrToIntCases : public ::testing::TestWithParam<IntCase> {};

TEST_P(StrToIntCases, ReadsDecimal32Bit) {
  const IntCase& c = GetParam();
  if (c.value) {
    EXPECT_EQ(api_client::StrToInt(c.text), *c.value);
  } else {
    try {
      api_client::StrToInt(c.text);
      FAIL() << "accepted " << c.text;
    } catch (const ApiError& e) {
      // The wording is compared exactly because callers pass it on: the user listing's error ends
      // with this same sentence.
      EXPECT_EQ(std::string(e.what()),
                "'" + std::string(c.text) + "' is not a valid integer value");
    }
  }
}

// The whole text must be a decimal number that fits 32 bits. 2147483648 is one above the largest
// value and is refused, not wrapped; "007" is 7, not octal; a leading blank, a fraction or a
// trailing letter is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntCases,
    ::testing::Values(IntCase{"0", 0}, IntCase{"-2147483648", INT32_MIN},
                      IntCase{"2147483647", INT32_MAX}, IntCase{"+5", 5}, IntCase{"007", 7},
                      IntCase{"2147483648", std::nullopt}, IntCase{"1.0", std::nullopt},
                      IntCase{"", std::nullopt}, IntCase{" 1", std::nullopt},
                      IntCase{"0x10", std::nullopt}, IntCase{"1a", std::nullopt},
                      IntCase{"+-1", std::nullopt}, IntCase{"true", std::nullopt}));

struct BoolCase {
  const char* text;
  // As in IntCase, nullopt marks a text that must be refused.
  std::optional<bool> value;

  friend void PrintTo(const BoolCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class StrToBoolCases : public ::testing::TestWithParam<BoolCase> {};

TEST_P(StrToBoolCases, ReadsWordsAndNumbers) {
  const BoolCase& c = GetParam();
  if (c.value) {
    EXPECT_EQ(api_client::StrToBool(c.text), *c.value) << c.text;
  } else {
    EXPECT_THROW(api_client::StrToBool(c.text), ApiError) << c.text;
  }
}

// The words true and false count in any mix of case shown here, and a number is true unless it is
// zero, so "-2.5" is true and "0.0" is false. Short forms such as "t" are refused.
INSTANTIATE_TEST_SUITE_P(Cases, StrToBoolCases,
                         ::testing::Values(BoolCase{"true", true}, BoolCase{"TRUE", true},
                                           BoolCase{"False", false}, BoolCase{"0", false},
                                           BoolCase{"1", true}, BoolCase{"-2.5", true},
                                           BoolCase{"0.0", false}, BoolCase{"yes", std::nullopt},
                                           BoolCase{"", std::nullopt},
                                           BoolCase{"t", std::nullopt}));

struct DateCase {
  const char* name;
  const char* text;
  const char* utc;  // nullptr: refused

  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }
};

class Iso8601Cases : public ::testing::TestWithParam<DateCase> {};

TEST_P(Iso8601Cases, ReadsIntoUtc) {
  const DateCase& c = GetParam();
  if (c.utc != nullptr) {
    // Writing the date back gives a fixed form, so the expected text has UTC and three fraction
    // digits whatever the input used.
    EXPECT_EQ(api_client::DateToISO8601(api_client::ISO8601ToDate(c.text)), c.utc);
  } else {
    EXPECT_THROW(api_client::ISO8601ToDate(c.text), ApiError);
  }
}

// The offset is subtracted to reach UTC: 01:30 at +02:00 is 23:30 the day before, and 23:00 at
// -0130 is 00:30 on the next day, here in the next year. A fraction of .5 means 500 milliseconds,
// and digits after the third are cut, not rounded.
INSTANTIATE_TEST_SUITE_P(
    Cases, Iso8601Cases,
    ::testing::Values(
        DateCase{"Zulu", "2001-01-01T00:00:00Z", "2001-01-01T00:00:00.000Z"},
        DateCase{"TwoDigitFraction", "2030-12-31T23:59:00.00Z", "2030-12-31T23:59:00.000Z"},
        DateCase{"MillisecondsKept", "2024-05-01T08:00:00.123Z", "2024-05-01T08:00:00.123Z"},
        DateCase{"ShortFraction", "2024-05-01T08:00:00.5Z", "2024-05-01T08:00:00.500Z"},
        DateCase{"LongFractionCut", "2024-05-01T08:00:00.123999Z", "2024-05-01T08:00:00.123Z"},
        DateCase{"PositiveOffset", "2024-05-01T01:30:00+02:00", "2024-04-30T23:30:00.000Z"},
        DateCase{"NegativeOffsetNoColon", "2024-12-31T23:00:00-0130", "2025-01-01T00:30:00.000Z"},
        DateCase{"NoZoneIsUtc", "2024-05-01T08:00:00", "2024-05-01T08:00:00.000Z"},
        DateCase{"NoSeconds", "2024-05-01T08:07", "2024-05-01T08:07:00.000Z"},
        DateCase{"DateOnly", "2024-02-29", "2024-02-29T00:00:00.000Z"},
        DateCase{"NoLeapDay", "2023-02-29T00:00:00Z", nullptr},
        DateCase{"BadMonth", "2001-13-01T00:00:00Z", nullptr},
        DateCase{"BadHour", "2001-01-01T24:00:00Z", nullptr}, DateCase{"Empty", "", nullptr},
        DateCase{"Garbage", "yesterday", nullptr},
        DateCase{"TrailingText", "2001-01-01T00:00:00Zx", nullptr},
        DateCase{"EmptyFraction", "2001-01-01T00:00:00.Z", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DateTimeTest, WritesFourDigitYearAndMilliseconds) {
  EXPECT_EQ(api_client::DateToISO8601(api_client::EncodeDateTime(2001, 1, 1)),
            "2001-01-01T00:00:00.000Z");
  // Each short part is padded with zeros: year 999 becomes 0999 and 89 milliseconds become .089.
  EXPECT_EQ(api_client::DateToISO8601(api_client::EncodeDateTime(999, 3, 4, 5, 6, 7, 89)),
            "0999-03-04T05:06:07.089Z");
  EXPECT_EQ(api_client::YearOf(api_client::EncodeDateTime(2030, 12, 31, 23, 59)), 2030);
  // This places a default-built date below the 2001-01-01 lower limit that the user update tests
  // expect.
  EXPECT_LT(api_client::YearOf(api_client::TDateTime{}), 2001) << "the zero date is before 2001";
}

}  // namespace
