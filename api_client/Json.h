#pragma once

#include <cstddef>
#include <forward_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api_client/Errors.h"

namespace api_client {

class JsonError : public ApiError {
 public:
  using ApiError::ApiError;
};

struct JsonMember;
template <typename Element>
class JsonRange;

// A parsed JSON value. Objects keep their members in document order, duplicate
// names included; numbers keep their text exactly as written.
//
// A value is a view into its document's text, which every value of the document
// shares: a parse costs the text once and nothing per node. Members and items are
// read from the text as they are walked; a walk over n bytes costs O(n).
class JsonValue {
 public:
  enum class Kind { Null, False, True, Number, String, Array, Object };

  JsonValue() = default;
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue() = default;

  static JsonValue MakeObject();
  static JsonValue MakeArray();
  static JsonValue MakeString(std::string_view content);
  // `text` must be a JSON number; it is kept as given.
  static JsonValue MakeNumber(std::string_view text);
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
  JsonRange<JsonMember> Members() const;
  JsonRange<JsonValue> Items() const;

  // First member with exactly this name; nullptr when absent or not an object.
  // The value found lives as long as this one.
  const JsonValue* Get(std::string_view name) const;
  // Dotted path such as "UserCollection.total"; "rows[0]" indexes an array.
  // Each step takes the first member of that name. nullptr when any step is missing.
  // The value found lives as long as this one.
  const JsonValue* FindValue(std::string_view path) const;

  // Keeps `part` (met while walking this value) for as long as this value lives.
  const JsonValue* Retain(const JsonValue& part) const { return Keep(part); }

  // Compact JSON text; numbers written as they were read.
  std::string ToJson() const;

  // Appends to an object or an array; returns this value.
  JsonValue& Add(std::string_view name, const JsonValue& value);
  JsonValue& Push(const JsonValue& value);

  // The value's own text in its document (a string still escaped).
  std::string_view Raw() const { return {begin_, size_}; }

 private:
  friend class JsonCursor;
  friend JsonValue ParseOwned(std::shared_ptr<const std::string> doc);
  // The same, keeping `text` itself as the document: no copy.
  JsonValue ParseJson(std::string&& text);
  JsonValue(std::shared_ptr<const std::string> doc, std::string_view raw);
  static JsonValue FromOwnText(std::string text);
  const JsonValue* Keep(JsonValue found) const;

  std::shared_ptr<const std::string> doc_;
  const char* begin_ = nullptr;
  std::size_t size_ = 0;
  Kind kind_ = Kind::Null;
  // What Get and FindValue handed out, so that their pointers stay valid.
  mutable std::forward_list<JsonValue> found_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Reads the members or items of one container in document order.
class JsonCursor {
 public:
  JsonCursor() = default;
  // Over the members of an object (`members`) or the items of an array; empty otherwise.
  JsonCursor(const JsonValue& container, bool members);
  bool AtEnd() const { return at_ == end_; }
  // The next element; its name too for an object.
  void Next(JsonMember& member);
  void Next(JsonValue& item);
  void Skip();
  // Moves past the members before the first one named `name` and reads its value.
  bool Find(std::string_view name, JsonValue& value);
  bool operator==(const JsonCursor& other) const { return at_ == other.at_; }

 private:
  void Settle();
  std::shared_ptr<const std::string> doc_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool object_ = false;
};

template <typename Element>
inline constexpr bool kJsonMembers = std::is_same_v<Element, JsonMember>;

template <typename Element>
class JsonRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    iterator() = default;
    explicit iterator(JsonCursor cursor) : cursor_(std::move(cursor)) { Load(); }
    const Element& operator*() const { return current_; }
    const Element* operator->() const { return &current_; }
    iterator& operator++() {
      Load();
      return *this;
    }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || cursor_ == other.cursor_);
    }

   private:
    void Load() {
      done_ = cursor_.AtEnd();
      if (!done_) cursor_.Next(current_);
    }
    JsonCursor cursor_;
    Element current_;
    bool done_ = true;
  };

  explicit JsonRange(const JsonValue& container) : container_(container) {}
  iterator begin() const { return iterator(JsonCursor(container_, kJsonMembers<Element>)); }
  iterator end() const { return iterator(); }
  bool empty() const { return JsonCursor(container_, kJsonMembers<Element>).AtEnd(); }
  // Both walk the elements: O(n).
  std::size_t size() const {
    std::size_t n = 0;
    for (JsonCursor c(container_, kJsonMembers<Element>); !c.AtEnd(); c.Skip()) ++n;
    return n;
  }
  Element operator[](std::size_t index) const {
    JsonCursor c(container_, kJsonMembers<Element>);
    for (; index > 0 && !c.AtEnd(); --index) c.Skip();
    if (c.AtEnd()) throw JsonError("JSON index out of range");
    Element e;
    c.Next(e);
    return e;
  }

 private:
  JsonValue container_;
};

// Nesting beyond this depth is refused rather than risked.
constexpr std::size_t kJsonMaxDepth = 256;

// Parses one JSON text; JsonError on malformed input, trailing text or too deep nesting.
// Memory: one copy of the text, and a few bytes per level of nesting while it is checked.
JsonValue ParseJson(std::string_view text);
// The same, keeping `text` itself as the document: no copy.
JsonValue ParseOwnedJson(std::string&& text);

// The errors of a text the parser refused: RapidJSON's reason `code` at
// `offset`, and nesting beyond kJsonMaxDepth.
JsonError InvalidJsonError(int code, std::size_t offset);
JsonError TooDeepJsonError();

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
