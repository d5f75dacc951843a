#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/Errors.h"

namespace api_client {

class JsonError : public ApiError {
 public:
  using ApiError::ApiError;
};

struct JsonMember;

// A parsed JSON value. Objects keep their members in document order, duplicate
// names included; numbers keep their text exactly as written.
class JsonValue {
 public:
  enum class Kind { Null, False, True, Number, String, Array, Object };

  JsonValue() = default;
  static JsonValue MakeObject();
  static JsonValue MakeArray();
  static JsonValue MakeString(std::string content);
  // `text` must be a JSON number; it is kept as given.
  static JsonValue MakeNumber(std::string text);
  static JsonValue MakeBool(bool value);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::True || kind_ == Kind::False; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // String content, number text, "true"/"false"/"null"; empty for objects and arrays.
  std::string Text() const;

  // Empty unless the value is an object (members) or an array (items).
  const std::vector<JsonMember>& Members() const { return members_; }
  const std::vector<JsonValue>& Items() const { return items_; }

  // First member with exactly this name; nullptr when absent or not an object.
  const JsonValue* Get(std::string_view name) const;
  // Dotted path such as "UserCollection.total"; "rows[0]" indexes an array.
  // Each step takes the first member of that name. nullptr when any step is missing.
  const JsonValue* FindValue(std::string_view path) const;

  // Compact JSON text; numbers written as they were read.
  std::string ToJson() const;

  JsonValue& Add(std::string name, JsonValue value);
  JsonValue& Push(JsonValue value);

 private:
  Kind kind_ = Kind::Null;
  std::string scalar_;  // string content or number text
  std::vector<JsonMember> members_;
  std::vector<JsonValue> items_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Nesting beyond this depth is refused rather than risked.
constexpr std::size_t kJsonMaxDepth = 256;

// Parses one JSON text; JsonError on malformed input, trailing text or too deep nesting.
JsonValue ParseJson(std::string_view text);

// True when `text` follows the JSON number grammar exactly.
bool IsJsonNumber(std::string_view text);

// Streams compact JSON. Strings are always escaped; Number() accepts only JSON
// number texts, so no value handed in can change the structure of the output.
class JsonBuilder {
 public:
  JsonBuilder();
  ~JsonBuilder();
  JsonBuilder(const JsonBuilder&) = delete;
  JsonBuilder& operator=(const JsonBuilder&) = delete;

  JsonBuilder& StartObject();
  JsonBuilder& EndObject();
  JsonBuilder& StartArray();
  JsonBuilder& EndArray();
  JsonBuilder& Key(std::string_view name);
  JsonBuilder& String(std::string_view content);
  // JsonError when `text` is not a JSON number.
  JsonBuilder& Number(std::string_view text);
  JsonBuilder& Int(long long value);
  JsonBuilder& Bool(bool value);
  JsonBuilder& Null();
  JsonBuilder& Value(const JsonValue& value);

  // The text written so far (complete once every object and array is closed).
  std::string str() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace api_client
