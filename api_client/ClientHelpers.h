#pragma once

// What the client's request files share: the walk over an answer's rows and
// the escaping of what goes into an address.

#include <cstdint>
#include <string>

#include "api_client/Json.h"

namespace api_client::client_detail {

// Member walk: for every member `collection` of the answer, every element of
// its member "rows" in order.
template <typename Fn>
void ForEachRow(const JsonValue& answer, const char* collection, Fn&& fn) {
  for (const JsonMember& c : answer.Members()) {
    if (c.name != collection) continue;
    for (const JsonMember& r : c.value.Members()) {
      if (r.name != "rows") continue;
      for (const JsonValue& row : r.value.Items()) fn(row);
    }
  }
}

// Rows that ForEachRow would visit; counting them builds nothing.
std::int64_t CountRows(const JsonValue& answer, const char* collection);

// A user id as one path segment or query value: everything but letters, digits
// and "-_~" is percent-encoded ("." too, so ".." cannot climb a level).
std::string EscapeValue(const std::string& value);

// A query string given whole: "&" and "=" keep their meaning, and escapes
// already made stay; what could end the query or break the request line is encoded.
std::string EscapeQuery(const std::string& query);

// "Is an integer greater than 0", where a text that is no integer is not.
bool PositiveInteger(const JsonValue* v);
bool PositiveInteger(const std::string& text);

// An answer quoted in an error message; a huge one only by its beginning, so
// that the message stays a line a log can hold.
std::string AnswerText(const JsonValue* answer);

}  // namespace api_client::client_detail
