#include "common/Crypt.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/Utf8.h"

namespace {

const std::string& Key() { return common::TCrypt::SecurityKey(); }

std::u32string U32(const std::string& s) { return common::utf8::DecodeLenient(s); }

std::size_t KeyChars(const std::string& encoded) {
  std::size_t n = 0;
  for (char32_t c : U32(encoded)) n += U32(Key()).find(c) != std::u32string::npos;
  return n;
}

TEST(CryptTest, KeyIsMadeOfAlphabetCharacters) {
  EXPECT_EQ(common::TCrypt::Alphabet().size(), 64u);
  std::set<char32_t> distinct(common::TCrypt::Alphabet().begin(), common::TCrypt::Alphabet().end());
  EXPECT_EQ(distinct.size(), 64u);
  EXPECT_FALSE(common::TCrypt::EncodePWDEx("x", Key(), 0, 5).empty());
}

TEST(CryptTest, RoundTripsAndSizes) {
  const char* passwords[] = {"",
                             "a",
                             "admin123",
                             "P@ss w0rd!~",
                             "contrase\xC3\xB1"
                             "a",
                             "\xC3\x80\xC3\xA7\xC3\xA9\xC3\xBF",
                             "\x01\x7F"};
  for (const std::string password : passwords) {
    SCOPED_TRACE(password);
    std::size_t n = U32(password).size();
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      std::string encoded = common::TCrypt::EncodePWDEx(password, Key(), 0, 5);
      seen.insert(encoded);
      std::size_t total = U32(encoded).size();
      EXPECT_EQ(KeyChars(encoded), 2 * n);
      EXPECT_GE(total, 1 + 2 * n);
      EXPECT_LE(total, 5 + 2 * n + 4 * 2 * n);
      EXPECT_EQ(common::TCrypt::DecodePWDEx(encoded, Key()), password);
    }
    EXPECT_GT(seen.size(), 1u) << "filler must be drawn anew";
  }
}

TEST(CryptTest, LatinOneLetterIsOneCharacter) {
  // "ñ" is one character of code 241, so it gives exactly two key characters.
  EXPECT_EQ(KeyChars(common::TCrypt::EncodePWDEx("\xC3\xB1", Key(), 0, 5)), 2u);
}

TEST(CryptTest, FillerAnywhereChangesNothingAndLosingAKeyCharacterFails) {
  const std::string password = "S3cr\xC3\xA9t";
  std::string encoded = common::TCrypt::EncodePWDEx(password, Key(), 0, 5);
  std::u32string text = U32(encoded);
  std::u32string filler;
  for (char32_t c : common::TCrypt::Alphabet()) {
    if (U32(Key()).find(c) == std::u32string::npos) filler += c;
  }
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    std::u32string padded = text;
    padded.insert(pos, 1, filler[pos % filler.size()]);
    EXPECT_EQ(common::TCrypt::DecodePWDEx(common::utf8::Encode(padded), Key()), password) << pos;
  }
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (U32(Key()).find(text[pos]) == std::u32string::npos) continue;
    std::u32string damaged = text;
    damaged.erase(pos, 1);
    EXPECT_EQ(common::TCrypt::DecodePWDEx(common::utf8::Encode(damaged), Key()),
              common::TCrypt::FailureMark())
        << pos;
  }
}

TEST(CryptTest, Bounds) {
  struct Case {
    int min_v, max_v;
    std::size_t lead_min, lead_max;
  } cases[] = {{0, 5, 1, 5}, {5, 0, 1, 5}, {-3, 2, 1, 2}, {3, 3, 4, 4}, {0, 200, 1, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min_v) + "," + std::to_string(c.max_v));
    for (int i = 0; i < 30; ++i) {
      std::string encoded = common::TCrypt::EncodePWDEx("", Key(), c.min_v, c.max_v);
      EXPECT_GE(U32(encoded).size(), c.lead_min);
      EXPECT_LE(U32(encoded).size(), c.lead_max);
      EXPECT_EQ(common::TCrypt::DecodePWDEx(encoded, Key()), "");
    }
  }
}

TEST(CryptTest, InvalidKeys) {
  const std::string keys[] = {Key().substr(0, 15), Key().substr(0, 15) + Key()[0],
                              Key().substr(0, 15) + "!"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(common::TCrypt::EncodePWDEx("secret", key, 0, 5), "");
    EXPECT_EQ(common::TCrypt::DecodePWDEx("anything", key), common::TCrypt::FailureMark());
  }
  EXPECT_EQ(common::TCrypt::DecodePWDEx(Key().substr(0, 3), Key()), common::TCrypt::FailureMark());
  EXPECT_EQ(common::TCrypt::DecodePWDEx("acd", Key()), "");  // no key character at all
}

TEST(CryptTest, CharacterTheKeyCannotCarryIsRefused) {
  // The euro sign (U+20AC) is beyond 16 x 16 codes and would decode to another text.
  EXPECT_THROW(common::TCrypt::EncodePWDEx("price\xE2\x82\xAC", Key(), 0, 5),
               common::TCrypt::EUnencodablePassword);
  EXPECT_THROW(common::TCrypt::EncodePWDEx("bad\xFF", Key(), 0, 5),
               common::TCrypt::EUnencodablePassword);
  EXPECT_NO_THROW(
      common::TCrypt::EncodePWDEx("\xC3\xBF", Key(), 0, 5));  // U+00FF, the last that fits
}

TEST(CryptTest, MakeRNDStringDrawsWithoutRepetition) {
  for (int i = 0; i < 50; ++i) {
    std::string run = common::TCrypt::MakeRNDString("abcdef", 4);
    ASSERT_EQ(run.size(), 4u);
    EXPECT_EQ(std::set<char>(run.begin(), run.end()).size(), 4u);
    EXPECT_EQ(run.find_first_not_of("abcdef"), std::string::npos);
  }
  EXPECT_EQ(common::TCrypt::MakeRNDString("abc", 10).size(), 3u);
}

TEST(CryptTest, EncodesOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string password = "pw" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        if (common::TCrypt::DecodePWDEx(common::TCrypt::EncodePWDEx(password, Key(), 0, 5),
                                        Key()) != password) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// kivra-setup check tells a password stored as typed from an encoded one.
TEST(CryptTest, EveryEncodedPasswordLooksEncodedAndTypedOnesDoNot) {
  const std::string& key = common::TCrypt::SecurityKey();
  for (const char* password : {"a", "Adm-1", "demo-Admin-1",
                               "contrase\xC3\xB1"
                               "a 1",
                               " ~!"}) {
    for (int round = 0; round < 50; ++round) {
      std::string encoded = common::TCrypt::EncodePWDEx(password, key, round % 6, 5 + round % 20);
      EXPECT_TRUE(common::TCrypt::LooksEncoded(encoded, key)) << password << " as " << encoded;
    }
  }
  for (const char* typed : {"", "plainpw", "demo-Admin-1", "Secret123", "password", "admin1234",
                            "Adm-1", "abcdEFGH", "Pa55 word!",
                            "contrase\xC3\xB1"
                            "a"}) {
    EXPECT_FALSE(common::TCrypt::LooksEncoded(typed, key)) << typed;
  }
}

}  // namespace
