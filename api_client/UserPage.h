#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "api_client/Kivra_API_CustomTypes.h"

namespace api_client {

// One row of a users listing, read as TUser::Load reads it.
struct TUserPageRow {
  std::string first_id;  // the row's first "user_id" text; empty when it has none
  TUser user;
  std::string error;  // why the row is no user; empty when it is one
};

// A page of a users listing ({"UserCollection":{"total":..,"rows":[..]},
// "Response":{..}}), read in one pass over its text: what the listing needs of
// the answer and each row as a user, and nothing else.
struct TUserPage {
  std::string text;  // the answer, for its errors
  // The first "Response" member's last "code" and "message", where it has
  // them (as ReadResponse reads them), and its first ones.
  bool has_code = false, has_message = false;
  std::string code, message;
  std::string first_code, first_message;
  bool has_collection = false;  // a "UserCollection" member, of any kind
  // Its first "total" (the text JsonValue::Text gives), when it is an object with one.
  bool has_total = false;
  std::string total;
  // The items of its first "rows", when that is an array: all of them
  // counted, the first `max_rows` of them kept.
  std::int64_t row_count = 0;
  std::vector<TUserPageRow> rows;

  // The answer as a JSON value.
  JsonValue Answer() const { return ParseJson(text); }
};

// Reads `text` into `page`, whose rows' room is kept for the next page, and
// keeps no more than `max_rows` rows, whatever the text holds; JsonError as
// ParseJson gives for a malformed or too deep text, and for one that is no
// JSON object.
void ReadUserPage(TUserPage& page, std::string text, const TUserLoad& what, std::size_t max_rows);

}  // namespace api_client
