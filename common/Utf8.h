#pragma once

#include <string>
#include <string_view>

namespace common::utf8 {

// Decodes UTF-8 into code points; false (and `out` unspecified) when the text
// is not well-formed UTF-8.
bool Decode(std::string_view text, std::u32string& out);
// Decodes leniently: each byte of a malformed sequence becomes U+FFFD.
std::u32string DecodeLenient(std::string_view text);
std::string Encode(std::u32string_view text);
// Length of the well-formed sequence at byte `i` of `text`, its code point in
// `cp`; 0 when the bytes there are no well-formed UTF-8.
std::size_t SequenceAt(std::string_view text, std::size_t i, char32_t& cp);
void Append(std::string& out, char32_t code_point);

}  // namespace common::utf8
