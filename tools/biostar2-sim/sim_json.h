#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string>
#include <string_view>

namespace biostar_sim {

using JWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Numbers are kept as the text they were written with, so a bare 12 and "12" read alike.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// Parses a JSON text; nullopt with the reason in `error` when it does not parse.
bool ParseJson(const std::string& text, rapidjson::Document& doc, std::string* error = nullptr);

// The member `name` of an object, or nullptr (also when `v` is not an object).
const rapidjson::Value* Member(const rapidjson::Value& v, const char* name);
const rapidjson::Value* Member(const rapidjson::Value* v, const char* name);

// Text of a scalar: string content, number as written, "true"/"false"/"null"; "" otherwise.
std::string Text(const rapidjson::Value* v);
std::string Text(const rapidjson::Value& v);

void WriteString(JWriter& w, std::string_view s);
void WriteField(JWriter& w, const char* key, std::string_view value);
// Writes any value with every scalar turned into a string, as the server does.
void WriteAllStrings(JWriter& w, const rapidjson::Value& v);

// "2024-05-01T08:00:00.000Z", "2024-05-01 08:00:00", "...+02:00" -> "2024-05-01T06:00:00.00Z".
std::optional<std::string> NormalizeDate(std::string_view text);

}  // namespace biostar_sim
