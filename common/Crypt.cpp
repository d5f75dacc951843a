#include "common/Crypt.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/Utf8.h"

namespace common {

namespace {

// Each thread draws from its own generator, so encoding may run on several threads.
std::mt19937& Generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

int RandomBelow(int bound) {
  if (bound <= 0) return 0;
  return std::uniform_int_distribution<int>(0, bound - 1)(Generator());
}

bool KeyIsValid(const std::u32string& key) {
  if (key.size() < 16) return false;
  const auto& alphabet = TCrypt::Alphabet();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (alphabet.find(key[i]) == std::u32string::npos) return false;
    if (key.find(key[i], i + 1) != std::u32string::npos) return false;
  }
  return true;
}

void Rotate(std::u32string& w) { std::rotate(w.rbegin(), w.rbegin() + 1, w.rend()); }

std::u32string RandomRun(std::u32string pool, int count) {
  std::u32string run;
  count = std::min<int>(count, static_cast<int>(pool.size()));
  for (int i = 0; i < count; ++i) {
    auto pos = static_cast<std::size_t>(RandomBelow(static_cast<int>(pool.size())));
    run += pool[pos];
    pool.erase(pos, 1);
  }
  return run;
}

}  // namespace

const std::string& TCrypt::SecurityKey() {
  static const std::string key = KIVRA_SECURITY_KEY;
  return key;
}

std::string TCrypt::EncodeStored(const std::string& password) {
  return EncodePWDEx(password, SecurityKey(), 0, 5);
}

std::string TCrypt::DecodeStored(const std::string& stored) {
  return DecodePWDEx(stored, SecurityKey());
}

const std::u32string& TCrypt::Alphabet() {
  static const std::u32string alphabet =
      U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return alphabet;
}

const std::string& TCrypt::FailureMark() {
  static const std::string mark(1, '\x01');
  return mark;
}

bool TCrypt::LooksEncoded(const std::string& data, const std::string& security_string) {
  std::u32string key = utf8::DecodeLenient(security_string);
  std::u32string text;
  if (!KeyIsValid(key) || !utf8::Decode(data, text) || text.empty()) return false;
  if (key.find(text.front()) != std::u32string::npos) return false;
  std::u32string kept;
  for (char32_t c : text) {
    if (Alphabet().find(c) == std::u32string::npos) return false;
    if (key.find(c) != std::u32string::npos) kept += c;
  }
  if (kept.empty() || kept.size() % 2 != 0) return false;
  std::u32string w = key;
  for (std::size_t i = 0; i < kept.size(); i += 2) {
    auto lo = w.find(kept[i]);
    Rotate(w);
    auto hi = w.find(kept[i + 1]);
    Rotate(w);
    char32_t c = static_cast<char32_t>(lo + 16 * hi);
    if (lo >= 16 || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  }
  return true;
}

std::string TCrypt::MakeRNDString(const std::string& chars, int count) {
  return utf8::Encode(RandomRun(utf8::DecodeLenient(chars), count));
}

std::string TCrypt::EncodePWDEx(const std::string& data, const std::string& security_string,
                                int min_v, int max_v) {
  if (min_v > max_v) std::swap(min_v, max_v);
  if (min_v < 0) min_v = 0;
  if (max_v > 100) max_v = 100;

  std::u32string key = utf8::DecodeLenient(security_string);
  if (!KeyIsValid(key)) return {};

  std::u32string text;
  if (!utf8::Decode(data, text)) throw EUnencodablePassword("The password is not valid UTF-8 text");
  const char32_t limit = static_cast<char32_t>(16 * key.size());
  for (char32_t c : text) {
    if (c >= limit) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      throw EUnencodablePassword(
          std::string("The password holds a character that cannot be stored (") + code + ")");
    }
  }

  std::u32string pool;
  for (char32_t c : Alphabet()) {
    if (key.find(c) == std::u32string::npos) pool += c;
  }
  auto draw = [&] { return RandomBelow(max_v - min_v); };

  std::u32string w = key;
  std::u32string code_text;
  for (char32_t c : text) {
    code_text += w[c % 16];
    Rotate(w);
    code_text += w[c / 16];
    Rotate(w);
  }

  std::u32string result = RandomRun(pool, min_v + 1 + draw());
  for (char32_t t : code_text) {
    result += t;
    result += RandomRun(pool, min_v + draw());
  }
  return utf8::Encode(result);
}

std::string TCrypt::DecodePWDEx(const std::string& data, const std::string& security_string) {
  std::u32string key = utf8::DecodeLenient(security_string);
  if (!KeyIsValid(key)) return FailureMark();

  std::u32string kept;
  for (char32_t c : utf8::DecodeLenient(data)) {
    if (key.find(c) != std::u32string::npos) kept += c;
  }
  if (kept.size() % 2 != 0) return FailureMark();

  std::u32string w = key;
  std::u32string password;
  for (std::size_t i = 0; i < kept.size(); i += 2) {
    auto lo = w.find(kept[i]);
    Rotate(w);
    auto hi = w.find(kept[i + 1]);
    Rotate(w);
    password += static_cast<char32_t>(lo + 16 * hi);
  }
  return utf8::Encode(password);
}

}  // namespace common
