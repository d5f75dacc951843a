#include "api_client/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <utility>

namespace api_client {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

rapidjson::SizeType Size(std::size_t n) {
  if (n > 0xFFFFFFFFu) throw JsonError("JSON text too long");
  return static_cast<rapidjson::SizeType>(n);
}

void WriteValue(Writer& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      w.Null();
      break;
    case JsonValue::Kind::False:
      w.Bool(false);
      break;
    case JsonValue::Kind::True:
      w.Bool(true);
      break;
    case JsonValue::Kind::Number: {
      std::string text = v.Text();
      w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
      break;
    }
    case JsonValue::Kind::String: {
      std::string text = v.Text();
      w.String(text.data(), Size(text.size()));
      break;
    }
    case JsonValue::Kind::Array:
      w.StartArray();
      for (const JsonValue& item : v.Items()) WriteValue(w, item);
      w.EndArray();
      break;
    case JsonValue::Kind::Object:
      w.StartObject();
      for (const JsonMember& m : v.Members()) {
        w.Key(m.name.data(), Size(m.name.size()));
        WriteValue(w, m.value);
      }
      w.EndObject();
      break;
  }
}

// Builds the tree from RapidJSON's SAX events. Containers on the stack are
// never moved while they are open: only the innermost one grows.
class DomHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DomHandler> {
 public:
  JsonValue root;
  bool too_deep = false;

  bool Null() { return Put(JsonValue()); }
  bool Bool(bool b) { return Put(JsonValue::MakeBool(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return Put(JsonValue::MakeNumber(std::string(str, len)));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    return Put(JsonValue::MakeString(std::string(str, len)));
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    key_.assign(str, len);
    return true;
  }
  bool StartObject() { return Open(JsonValue::MakeObject()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JsonValue::MakeArray()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  JsonValue* Place(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->IsObject()) return &top->Add(std::move(key_), std::move(v));
    return &top->Push(std::move(v));
  }
  bool Put(JsonValue v) {
    Place(std::move(v));
    return true;
  }
  bool Open(JsonValue v) {
    if (stack_.size() >= kJsonMaxDepth) {
      too_deep = true;
      return false;
    }
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JsonValue*> stack_;
  std::string key_;
};

}  // namespace

JsonValue JsonValue::MakeObject() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

JsonValue JsonValue::MakeArray() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}

JsonValue JsonValue::MakeString(std::string content) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.scalar_ = std::move(content);
  return v;
}

JsonValue JsonValue::MakeNumber(std::string text) {
  if (!IsJsonNumber(text)) throw JsonError("Not a JSON number: " + text);
  JsonValue v;
  v.kind_ = Kind::Number;
  v.scalar_ = std::move(text);
  return v;
}

JsonValue JsonValue::MakeBool(bool value) {
  JsonValue v;
  v.kind_ = value ? Kind::True : Kind::False;
  return v;
}

std::string JsonValue::Text() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "false";
    case Kind::True:
      return "true";
    case Kind::Number:
    case Kind::String:
      return scalar_;
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return {};
}

const JsonValue* JsonValue::Get(std::string_view name) const {
  for (const JsonMember& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

const JsonValue* JsonValue::FindValue(std::string_view path) const {
  if (path.empty()) return this;
  const JsonValue* current = this;
  for (;;) {
    std::size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    std::string_view name = step.substr(0, step.find('['));
    if (!name.empty() || name.size() == step.size()) current = current->Get(name);
    step.remove_prefix(name.size());
    while (current != nullptr && !step.empty()) {
      std::size_t close = step.find(']');
      if (step.front() != '[' || close == std::string_view::npos) return nullptr;
      std::string_view digits = step.substr(1, close - 1);
      std::size_t index = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
          index >= current->items_.size()) {
        return nullptr;
      }
      current = &current->items_[index];
      step.remove_prefix(close + 1);
    }
    if (current == nullptr || dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

std::string JsonValue::ToJson() const {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  WriteValue(w, *this);
  return std::string(buffer.GetString(), buffer.GetSize());
}

JsonValue& JsonValue::Add(std::string name, JsonValue value) {
  members_.push_back(JsonMember{std::move(name), std::move(value)});
  return members_.back().value;
}

JsonValue& JsonValue::Push(JsonValue value) {
  items_.push_back(std::move(value));
  return items_.back();
}

JsonValue ParseJson(std::string_view text) {
  DomHandler handler;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.too_deep) {
      throw JsonError("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    }
    throw JsonError(std::string("Invalid JSON: ") + rapidjson::GetParseError_En(result.Code()) +
                    " (offset " + std::to_string(result.Offset()) + ")");
  }
  return std::move(handler.root);
}

bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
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

struct JsonBuilder::Impl {
  rapidjson::StringBuffer buffer;
  Writer writer{buffer};
};

JsonBuilder::JsonBuilder() : impl_(std::make_unique<Impl>()) {}
JsonBuilder::~JsonBuilder() = default;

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
