#include "api_client/ClientHelpers.h"

#include "api_client/Convert.h"
#include "api_client/Errors.h"

namespace api_client::client_detail {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

void PercentEncode(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string EscapeValue(const std::string& value) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      PercentEncode(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(const std::string& query) {
  std::string out;
  for (std::size_t i = 0; i < query.size(); ++i) {
    auto c = static_cast<unsigned char>(query[i]);
    bool escape_made =
        c == '%' && i + 2 < query.size() && IsHex(query[i + 1]) && IsHex(query[i + 2]);
    if (c <= 0x20 || c >= 0x7F || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}' || (c == '%' && !escape_made)) {
      PercentEncode(out, c);
    } else {
      out += query[i];
    }
  }
  return out;
}

bool PositiveInteger(const JsonValue* v) { return v != nullptr && PositiveInteger(v->Text()); }

bool PositiveInteger(const std::string& text) {
  try {
    return StrToInt64(text) > 0;
  } catch (const ApiError&) {
    return false;
  }
}

std::int64_t CountRows(const JsonValue& answer, const char* collection) {
  std::int64_t n = 0;
  for (const JsonMember& c : answer.Members()) {
    if (c.name != collection) continue;
    for (const JsonMember& r : c.value.Members()) {
      if (r.name == "rows") n += static_cast<std::int64_t>(r.value.Items().size());
    }
  }
  return n;
}

std::string AnswerText(const JsonValue* answer) {
  constexpr std::size_t kQuoted = 4096;
  if (answer == nullptr) return {};
  if (answer->Raw().size() <= kQuoted) return answer->ToJson();
  return std::string(answer->Raw().substr(0, kQuoted)) + "... (" +
         std::to_string(answer->Raw().size()) + " bytes)";
}

}  // namespace api_client::client_detail
