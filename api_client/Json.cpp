#include "api_client/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace api_client {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
// Numbers reach the handlers as text, so no digit is lost to a double. The iterative parser keeps
// its own stack, so nested input does not use up the call stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// rapidjson counts in 32 bits by default; a longer text is refused here instead of being cut by
// the cast.
rapidjson::SizeType Size(std::size_t n) {
  if (n > 0xFFFFFFFFu) throw JsonError("JSON text too long");
  return static_cast<rapidjson::SizeType>(n);
}

// The scanners below run only over text the parser has accepted, so they look
// for the end of a token and need not check its grammar.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// `p` is at the opening quote; returns just past the closing one.
const char* SkipString(const char* p, const char* end) {
  ++p;
  for (;;) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (found == nullptr) return end;
    const char* quote = static_cast<const char*>(found);
    // A quote closes the string only after an even number of backslashes: in \" the one backslash
    // escapes it, in \\" the two escape each other and the quote closes.
    std::size_t backslashes = 0;
    for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
    p = quote + 1;
    if (backslashes % 2 == 0) return p;
  }
}

// One depth counter serves both bracket kinds, because accepted text closes them in the right
// order. Strings are jumped over whole, so the brace inside {"a":"}"} is not counted. A scalar
// ends at a blank, a comma or a closing bracket.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return p;
  if (*p == '"') return SkipString(p, end);
  if (*p == '{' || *p == '[') {
    std::size_t depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        continue;
      }
      ++p;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    return p;
  }
  while (p < end && !IsSpace(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
  return p;
}

// Receives the one string of a token that Unescape hands to the parser.
struct StringCatcher : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StringCatcher> {
  std::string* out = nullptr;
  bool String(const char* str, rapidjson::SizeType len, bool) {
    out->assign(str, len);
    return true;
  }
};

// `raw` is an accepted JSON string token, quotes included.
void Unescape(std::string_view raw, std::string& out) {
  // Without a backslash the content is already plain and is copied directly. Otherwise the token
  // goes through the parser with its quotes, since only then is it a complete JSON text.
  std::string_view inner = raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos) {
    out.assign(inner);
    return;
  }
  StringCatcher catcher;
  catcher.out = &out;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(raw.data(), raw.size());
  reader.Parse<kParseFlags>(stream, catcher);
}

bool NameIs(std::string_view raw, std::string_view name) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  std::string decoded;
  Unescape(raw, decoded);
  return decoded == name;
}

// Replays accepted text into a writer: the compact form, numbers as written.
struct Rewriter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Rewriter> {
  explicit Rewriter(Writer& writer) : w(writer) {}
  Writer& w;
  bool Null() { return w.Null(); }
  bool Bool(bool b) { return w.Bool(b); }
  // Writes the digits as they came: 1.10 stays 1.10.
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return w.RawValue(str, len, rapidjson::kNumberType);
  }
  bool String(const char* str, rapidjson::SizeType len, bool) { return w.String(str, len); }
  bool Key(const char* str, rapidjson::SizeType len, bool) { return w.Key(str, len); }
  bool StartObject() { return w.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { return w.EndObject(n); }
  bool StartArray() { return w.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return w.EndArray(n); }
};

// A default-built value has no text at all and is written as null. Other values hold text that was
// accepted before, so the parse result is not looked at.
void WriteValue(Writer& w, const JsonValue& v) {
  if (v.Raw().empty()) {
    w.Null();
    return;
  }
  Rewriter rewriter(w);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(v.Raw().data(), v.Raw().size());
  reader.Parse<kParseFlags>(stream, rewriter);
}

// Checks the grammar and the depth; builds nothing.
class Checker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Checker> {
 public:
  // Returning false from a handler ends the parse with a general termination error; this flag lets
  // ParseOwned name the real cause.
  bool too_deep = false;

  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  bool Open() {
    // depth_ counts the containers already open, so 256 levels pass and the 257th is refused.
    if (depth_ >= kJsonMaxDepth) {
      too_deep = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

// In accepted text the first character settles the kind; what is left for the default is a digit
// or a minus.
JsonValue::Kind KindOf(char first) {
  switch (first) {
    case '{':
      return JsonValue::Kind::Object;
    case '[':
      return JsonValue::Kind::Array;
    case '"':
      return JsonValue::Kind::String;
    case 't':
      return JsonValue::Kind::True;
    case 'f':
      return JsonValue::Kind::False;
    case 'n':
      return JsonValue::Kind::Null;
    default:
      return JsonValue::Kind::Number;
  }
}

std::string Quoted(std::string_view content) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.String(content.data(), Size(content.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// `raw` must point into *doc: doc_ keeps those characters alive. An empty `raw` leaves the kind at
// Null.
JsonValue::JsonValue(std::shared_ptr<const std::string> doc, std::string_view raw)
    : doc_(std::move(doc)), begin_(raw.data()), size_(raw.size()) {
  if (size_ > 0) kind_ = KindOf(*begin_);
}

// found_ is not copied, because the pointers handed out by `other` belong to `other` and end with
// it. A copy costs a few fields and a reference count.
JsonValue::JsonValue(const JsonValue& other)
    : doc_(other.doc_), begin_(other.begin_), size_(other.size_), kind_(other.kind_) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    doc_ = other.doc_;
    begin_ = other.begin_;
    size_ = other.size_;
    kind_ = other.kind_;
    // Pointers that Get or FindValue gave out from this value end here; the self-assignment test
    // above keeps them when nothing changes.
    found_.clear();
  }
  return *this;
}

JsonValue JsonValue::FromOwnText(std::string text) {
  // The view is taken only once the text sits in its final shared string: moving a short string
  // moves its characters, and an earlier view would dangle.
  auto doc = std::make_shared<const std::string>(std::move(text));
  std::string_view raw(*doc);
  return JsonValue(std::move(doc), raw);
}

JsonValue JsonValue::MakeObject() { return FromOwnText("{}"); }

JsonValue JsonValue::MakeArray() { return FromOwnText("[]"); }

JsonValue JsonValue::MakeString(std::string_view content) { return FromOwnText(Quoted(content)); }

JsonValue JsonValue::MakeNumber(std::string_view text) {
  // The text becomes a document without a parse, so this check stands in for the parser.
  if (!IsJsonNumber(text)) throw JsonError("Not a JSON number: " + std::string(text));
  return FromOwnText(std::string(text));
}

JsonValue JsonValue::MakeBool(bool value) { return FromOwnText(value ? "true" : "false"); }

// A JSON null gives the word "null", not an empty text, so callers that must tell it from a string
// have to ask IsNull.
std::string JsonValue::Text() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "false";
    case Kind::True:
      return "true";
    case Kind::Number:
      return std::string(Raw());
    case Kind::String: {
      std::string out;
      Unescape(Raw(), out);
      return out;
    }
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return {};
}

JsonRange<JsonMember> JsonValue::Members() const { return JsonRange<JsonMember>(*this); }

JsonRange<JsonValue> JsonValue::Items() const { return JsonRange<JsonValue>(*this); }

// A forward_list does not move its nodes, so earlier pointers survive later additions. Asking
// again for the same stretch of text returns the same node and the list does not grow. Since this
// changes found_ in a const method, lookups on one value must not run at once on several threads.
const JsonValue* JsonValue::Keep(JsonValue found) const {
  for (const JsonValue& v : found_) {
    if (v.begin_ == found.begin_ && v.size_ == found.size_ && v.doc_ == found.doc_) return &v;
  }
  found_.push_front(std::move(found));
  return &found_.front();
}

const JsonValue* JsonValue::Get(std::string_view name) const {
  JsonValue value;
  // Each call walks from the first member, so reading many names of a large object is cheaper
  // through Members.
  if (!JsonCursor(*this, true).Find(name, value)) return nullptr;
  return Keep(std::move(value));
}

// Works through the path one dotted step at a time: a member name, then any number of indexes, as
// in "rows[0].id" or "m[1][2]". Names that contain a dot or an opening bracket cannot be reached
// this way; Get finds them.
const JsonValue* JsonValue::FindValue(std::string_view path) const {
  if (path.empty()) return this;
  JsonValue current(*this);
  for (;;) {
    std::size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    std::string_view name = step.substr(0, step.find('['));
    // A step that starts with an index, such as "[0]", applies to the current value itself. A
    // wholly empty step, as in "a..b", looks for a member with an empty name.
    if (!name.empty() || name.size() == step.size()) {
      JsonValue member;
      if (!JsonCursor(current, true).Find(name, member)) return nullptr;
      current = std::move(member);
    }
    step.remove_prefix(name.size());
    while (!step.empty()) {
      std::size_t close = step.find(']');
      if (step.front() != '[' || close == std::string_view::npos) return nullptr;
      std::string_view digits = step.substr(1, close - 1);
      std::size_t index = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // Refuses "[]", "[x]" and "[-1]"; an index too large for size_t fails here as well.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return nullptr;
      }
      // On anything but an array the cursor starts at its end, so a wrong kind counts as a missing
      // item.
      JsonCursor items(current, false);
      for (; index > 0 && !items.AtEnd(); --index) items.Skip();
      if (items.AtEnd()) return nullptr;
      JsonValue item;
      items.Next(item);
      current = std::move(item);
      step.remove_prefix(close + 1);
    }
    if (dot == std::string_view::npos) return Keep(std::move(current));
    path.remove_prefix(dot + 1);
  }
}

std::string JsonValue::ToJson() const {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  WriteValue(w, *this);
  return std::string(buffer.GetString(), buffer.GetSize());
}

JsonValue& JsonValue::Add(std::string_view name, const JsonValue& value) {
  if (!IsObject()) throw JsonError("A member can only be added to an object");
  // Cuts the closing brace, appends and closes again: {"a":1} with b and 2 becomes {"a":1,"b":2}.
  // The whole text is copied on each call, and earlier pointers from Get end. An existing name is
  // not replaced: both members stay and Get still finds the first.
  std::string text(Raw().substr(0, size_ - 1));
  if (!Members().empty()) text += ',';
  text += Quoted(name);
  text += ':';
  text += value.ToJson();
  text += '}';
  *this = FromOwnText(std::move(text));
  return *this;
}

JsonValue& JsonValue::Push(const JsonValue& value) {
  if (!IsArray()) throw JsonError("An item can only be added to an array");
  // Same rebuilding as in Add, with the same cost and the same end to earlier pointers.
  std::string text(Raw().substr(0, size_ - 1));
  if (!Items().empty()) text += ',';
  text += value.ToJson();
  text += ']';
  *this = FromOwnText(std::move(text));
  return *this;
}

// A container of the wrong kind leaves both pointers null, which already reads as the end.
// Otherwise the cursor runs from after the opening bracket up to the closing one, which end_
// points at.
JsonCursor::JsonCursor(const JsonValue& container, bool members) : object_(members) {
  if (container.kind() != (members ? JsonValue::Kind::Object : JsonValue::Kind::Array)) return;
  doc_ = container.doc_;
  at_ = container.begin_ + 1;
  end_ = container.begin_ + container.size_ - 1;
  Settle();
}

// Leaves at_ on the first character of the next element or exactly on end_. AtEnd compares
// pointers, so blanks before the closing bracket must be passed here.
void JsonCursor::Settle() {
  at_ = SkipSpace(at_, end_);
  if (at_ < end_ && *at_ == ',') at_ = SkipSpace(at_ + 1, end_);
}

// Must not be called at the end. The overload for values does the closing Settle.
void JsonCursor::Next(JsonMember& member) {
  const char* name_end = SkipString(at_, end_);
  Unescape(std::string_view(at_, static_cast<std::size_t>(name_end - at_)), member.name);
  at_ = SkipSpace(SkipSpace(name_end, end_) + 1, end_);  // past the colon
  Next(member.value);
}

void JsonCursor::Next(JsonValue& item) {
  const char* value_end = SkipValue(at_, end_);
  item = JsonValue(doc_, std::string_view(at_, static_cast<std::size_t>(value_end - at_)));
  at_ = value_end;
  Settle();
}

void JsonCursor::Skip() {
  if (object_) at_ = SkipSpace(SkipSpace(SkipString(at_, end_), end_) + 1, end_);
  at_ = SkipValue(at_, end_);
  Settle();
}

// Stops just behind the member it found, so a second call goes on to a later duplicate. When
// nothing matches, the cursor is at its end and `value` is untouched.
bool JsonCursor::Find(std::string_view name, JsonValue& value) {
  while (!AtEnd()) {
    const char* name_end = SkipString(at_, end_);
    bool match = NameIs(std::string_view(at_, static_cast<std::size_t>(name_end - at_)), name);
    at_ = SkipSpace(SkipSpace(name_end, end_) + 1, end_);
    if (match) {
      Next(value);
      return true;
    }
    at_ = SkipValue(at_, end_);
    Settle();
  }
  return false;
}

JsonValue ParseOwned(std::shared_ptr<const std::string> doc) {
  Checker checker;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(doc->data(), doc->size());
  rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, checker);
  if (result.IsError()) {
    if (checker.too_deep) throw TooDeepJsonError();
    throw InvalidJsonError(result.Code(), result.Offset());
  }
  const char* end = doc->data() + doc->size();
  const char* start = SkipSpace(doc->data(), end);
  std::string_view raw(start, static_cast<std::size_t>(SkipValue(start, end) - start));
  return JsonValue(std::move(doc), raw);
}

JsonError InvalidJsonError(int code, std::size_t offset) {
  return JsonError(std::string("Invalid JSON: ") +
                   rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code)) +
                   " (offset " + std::to_string(offset) + ")");
}

JsonError TooDeepJsonError() {
  return JsonError("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
}

JsonValue ParseJson(std::string_view text) {
  return ParseOwned(std::make_shared<const std::string>(text));
}

JsonValue ParseOwnedJson(std::string&& text) {
  return ParseOwned(std::make_shared<const std::string>(std::move(text)));
}

// Accepts "-0.5e+3" and refuses "+1", ".5", "1." and "". The lambda moves `i` over a run of digits
// and reports whether there was one.
bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero must stand alone: for "01" the scan stops at the 1 and the final length test
  // fails.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The writer keeps a reference to the buffer, so the buffer must be declared first and be
// destroyed last.
struct JsonBuilder::Impl {
  rapidjson::StringBuffer buffer;
  Writer writer{buffer};
};

JsonBuilder::JsonBuilder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs that to delete it.
JsonBuilder::~JsonBuilder() = default;

// The writer places commas and colons itself from the nesting it tracks; the caller has to supply
// keys and values in a valid order.
JsonBuilder& JsonBuilder::StartObject() {
  impl_->writer.StartObject();
  return *this;
}

JsonBuilder& JsonBuilder::EndObject() {
  impl_->writer.EndObject();
  return *this;
}

JsonBuilder& JsonBuilder::StartArray() {
  impl_->writer.StartArray();
  return *this;
}

JsonBuilder& JsonBuilder::EndArray() {
  impl_->writer.EndArray();
  return *this;
}

JsonBuilder& JsonBuilder::Key(std::string_view name) {
  impl_->writer.Key(name.data(), Size(name.size()));
  return *this;
}

JsonBuilder& JsonBuilder::String(std::string_view content) {
  impl_->writer.String(content.data(), Size(content.size()));
  return *this;
}

JsonBuilder& JsonBuilder::Number(std::string_view text) {
  // RawValue copies the text without looking at it, so this test is what keeps the output valid
  // JSON.
  if (!IsJsonNumber(text)) throw JsonError("Not a JSON number: '" + std::string(text) + "'");
  impl_->writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  return *this;
}

JsonBuilder& JsonBuilder::Int(long long value) {
  impl_->writer.Int64(value);
  return *this;
}

JsonBuilder& JsonBuilder::Bool(bool value) {
  impl_->writer.Bool(value);
  return *this;
}

JsonBuilder& JsonBuilder::Null() {
  impl_->writer.Null();
  return *this;
}

JsonBuilder& JsonBuilder::Value(const JsonValue& value) {
  WriteValue(impl_->writer, value);
  return *this;
}

std::string JsonBuilder::str() const {
  return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize());
}

}  // namespace api_client
