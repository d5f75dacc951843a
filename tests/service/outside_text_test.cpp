// Text from Biostar2 and the cameras in log lines and whitelist files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/LogText.h"
#include "service/ServiceCycles.h"
#include "service/WhiteListFormat.h"

namespace {

TEST(LogTextTest, ControlCharactersAreWrittenVisibly) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain", "User A1b / Anna / 1234ABC", "User A1b / Anna / 1234ABC"},
      {"accents and backslashes stay",
       "Matr\xC3\xAD"
       "cula C:\\x \\n",
       "Matr\xC3\xAD"
       "cula C:\\x \\n"},
      {"CR LF", "Eve\r\n20/12/2026 10:00:00 - Service Stopped",
       "Eve\\r\\n20/12/2026 10:00:00 - Service Stopped"},
      {"bare CR and LF", "a\rb\nc", "a\\rb\\nc"},
      {"tab", "a\tb", "a\\tb"},
      {"escape and NUL", std::string("a\x1b[2Jb\0c", 8), "a\\x1b[2Jb\\x00c"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"NEL", "a\xC2\x85z", "a\\u0085z"},
      {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"other three-byte characters stay", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"a lone lead byte stays", "a\xC2", "a\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::LogText(c.text), c.logged) << c.name;
}

TEST(WhiteListFormatTest, PlatesThatALineCanCarry) {
  struct Case {
    std::string plate;
    bool fits;
  } cases[] = {
      {"1234ABC", true},
      {"", true},  // an empty piece of the plate field is an empty plate
      {"M\xC3\x9CNCHEN 1", true},
      {"8888\r\nHHH", false},
      {"8888\nHHH", false},
      {"8888\tHHH", false},
      {std::string("88\0HH", 5), false},
      {"88\x7fHH", false},
      {"88\xC2\x85HH", false},
      {"88\xE2\x80\xA8HH", false},
      {"88\xFFHH", false},          // not UTF-8: the camera reads the file as UTF-8
      {"88\xC3", false},            // cut in the middle of a character
      {"88\xED\xA0\x80HH", false},  // a surrogate
      {"1234-ABC", true},
      {"AB 123 CD", true},
      {"\xD0\x96"
       "123",
       true},  // Cyrillic
      {"\xCE\x91\xCE\x92\xCE\x93"
       "123",
       true},  // Greek
      {"12\xEA\xB0\x80"
       "3456",
       true},                              // Hangul
      {"\xD9\xA1\xD9\xA2\xD9\xA3", true},  // Arabic-Indic digits
      {"\xE2\x80\xAE"
       "ZZ",
       false},  // right-to-left override
      {"\xE2\x80\x8F"
       "12AB",
       false},  // right-to-left mark
      {"AB\xE2\x81\xA6"
       "C",
       false},  // left-to-right isolate
      {"12\xC2\xA0"
       "34",
       false},  // no-break space
      {"12.34", false},
      {"12_34", false},
      {"9\xE2\x82\xAC"
       "9",
       false},                        // a currency sign
      {"12\xF0\x9F\x9A\x97", false},  // a car, above the BMP
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::PlateFitsWhiteList(c.plate), c.fits) << service::LogText(c.plate);
}

TEST(WhiteListFormatTest, WellFormedListsAndWhatIsWrongWithOthers) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List list;
    std::string fault;
  } cases[] = {
      {"first line only", {"0000AAA,1"}, ""},
      {"pairs", {"0000AAA,1", "1234ABC,65198", "5678DEF,65198", ",7", "9999ZZZ,"}, ""},
      {"empty", {}, "line 1 is not \"0000AAA,1\""},
      {"no first line", {"1234ABC,65198"}, "line 1 is not \"0000AAA,1\""},
      {"no comma", {"0000AAA,1", "1234ABC,1", "1234ABC"}, "line 3 is not plate,card number"},
      {"two commas", {"0000AAA,1", "12,34,5"}, "line 2 is not plate,card number"},
      {"letters in the number", {"0000AAA,1", "1234ABC,65x"}, "line 2 is not plate,card number"},
      {"line break in the plate", {"0000AAA,1", "12\r\n34,5"}, "line 2 is not plate,card number"},
      {"line break in the number", {"0000AAA,1", "1234,5\r\n"}, "line 2 is not plate,card number"},
      {"not UTF-8", {"0000AAA,1", "12\xFF,5"}, "line 2 is not plate,card number"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::WhiteListFault(c.list), c.fault) << c.name;
}

TEST(WhiteListFormatTest, LeftOutPlatesShowWhatIsInThem) {
  struct Case {
    std::string plate;
    std::string logged;
  } cases[] = {
      {"M\xC3\x9CNCHEN 1-2", "M\xC3\x9CNCHEN 1-2"},
      {"12.34/5", "12.34/5"},
      {"\xE2\x80\xAE"
       "ZZ",
       "\\u202eZZ"},
      {"9\xE2\x82\xAC"
       "9",
       "9\\u20ac9"},
      {"88\xFFHH", "88\\xffHH"},
      {"88\xC3", "88\\xc3"},
      {"8888\r\nHHH", "8888\\r\\nHHH"},
      {"88\xC2\x85HH", "88\\u0085HH"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::PlateLogText(c.plate), c.logged) << service::LogText(c.plate);
}

TEST(WhiteListFormatTest, LeftOutPlatesAreOneLineNamingTheUser) {
  EXPECT_EQ(service::LeftOutPlatesLine("8", {"8888\r\nHHH"}),
            "ERROR User 8 -> plate left out of the WhiteList: \"8888\\r\\nHHH\"");
  EXPECT_EQ(service::LeftOutPlatesLine("A\nB", {"1\t", "2\x1b"}),
            "ERROR User A\\nB -> plate left out of the WhiteList: \"1\\t\", \"2\\x1b\"");
}

// A user's cards in the assignment body whole, in a log line the first 20 and
// how many more.
TEST(CardListTest, LogLinesNameTheFirstCardsAndCountTheRest) {
  struct Case {
    int held;
    bool with_new;
    std::string logged_tail;  // what follows the cards a line shows
  } cases[] = {
      {0, true, ""},
      {19, true, ""},
      {20, false, ""},
      {20, true, "... (1 more cards)"},
      {1000000, true, "... (999981 more cards)"},
  };
  for (const auto& c : cases) {
    service::TCardList list;
    std::string body, shown;
    for (int i = 1; i <= c.held; ++i) {
      list.AddHeld(std::to_string(i));
      body += R"({"id":")" + std::to_string(i) + R"("},)";
      if (i <= 20) shown += R"({"id":")" + std::to_string(i) + R"("},)";
    }
    if (c.with_new) {
      list.AddNew("x\"y");
      body += R"({"id":"x\"y"})";
      if (c.held < 20) shown += R"({"id":"x\"y"})";
    }
    EXPECT_EQ(list.Text(), body) << c.held;
    EXPECT_EQ(list.ForLog(), c.logged_tail.empty() ? body : shown + c.logged_tail) << c.held;
  }
}

}  // namespace
