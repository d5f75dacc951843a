#pragma once

#include <stdexcept>
#include <string>

namespace common {

// Obfuscates stored passwords (registry and camera table). Not encryption:
// anyone with the key and this code can read them. Texts are UTF-8; counts and
// codes are of Unicode characters.
class TCrypt {
 public:
  // The key both programs are built with.
  static const std::string& SecurityKey();
  // The 64 characters a key may hold; the rest of them are filler.
  static const std::u32string& Alphabet();
  // DecodePWDEx's answer for a text it cannot decode: one character of code 1.
  static const std::string& FailureMark();

  // Empty text when the key is not valid. Throws EUnencodablePassword when `data`
  // holds a character the key cannot carry (or is not UTF-8), so that no caller
  // stores a text that would decode to another password.
  static std::string EncodePWDEx(const std::string& data, const std::string& security_string,
                                 int min_v, int max_v);
  static std::string DecodePWDEx(const std::string& data, const std::string& security_string);
  // Whether `data` has the shape EncodePWDEx gives: key characters in pairs that
  // decode to no control character, among filler that begins the text. A
  // password stored as typed seldom has it; a false answer is certain.
  // A password as both programs store it: the build's key, bounds 0 and 5.
  static std::string EncodeStored(const std::string& password);
  static std::string DecodeStored(const std::string& stored);
  static bool LooksEncoded(const std::string& data, const std::string& security_string);
  // `count` characters of `chars` without repetition; at most all of them.
  static std::string MakeRNDString(const std::string& chars, int count);

  class EUnencodablePassword : public std::invalid_argument {
   public:
    using std::invalid_argument::invalid_argument;
  };
};

}  // namespace common
