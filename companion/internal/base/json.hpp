// JSON as this system writes and reads it. Writing follows the encoding the
// device, the Control Center and the state files expect byte for byte: keys in
// declared order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as
// U+FFFD, embedded raw JSON compacted. Reading goes through nlohmann::json
// with lenient member lookup (exact name first, then without regard to case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json_depth.hpp"

namespace glowdeck {

using Json = nlohmann::json;

// Appends the quoted, escaped form of s.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// Go's float formatting for JSON numbers; fails for NaN and infinities.
Result<std::string> FormatJSONNumber(double v);

// Removes insignificant white space, keeping key order and number spelling,
// escaping as AppendJSONString does inside strings. Fails on invalid JSON.
Result<std::string> CompactJSON(std::string_view raw);
// CompactJSON for a value passed through from someone else's file: invalid
// UTF-8 inside its strings is kept byte for byte instead of failing.
Result<std::string> CompactJSONKeepingBytes(std::string_view raw);
bool IsValidJSON(std::string_view raw);
// Go's json.Indent (what MarshalIndent produces): each element on its own
// line after prefix and one indent per level, ": " after keys, empty
// containers kept as "{}" and "[]". Fails on invalid JSON.
Result<std::string> IndentJSON(std::string_view json, std::string_view prefix, std::string_view indent);

// A streaming writer. Objects and arrays nest; commas are placed for you.
// The first failure (raw JSON that does not parse, a NaN) sticks and is
// returned by Finish().
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Raw(std::string_view json);  // compacted
  // A value tree from nlohmann, written in its own member order.
  JsonWriter& Value(const Json& v);
  JsonWriter& Time(std::string_view rfc3339) { return String(rfc3339); }

  // Key and value in one call.
  template <class T>
  JsonWriter& Field(std::string_view key, const T& v) {
    Key(key);
    return Put(v);
  }
  // Left out when empty: "", 0, false, an empty list.
  template <class T>
  JsonWriter& FieldOmitEmpty(std::string_view key, const T& v) {
    if (IsEmptyValue(v)) return *this;
    return Field(key, v);
  }

  Result<std::string> Finish();
  // The text so far, for callers that cannot fail (no raw JSON, no floats).
  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  JsonWriter& Put(std::string_view v) { return String(v); }
  JsonWriter& Put(const std::string& v) { return String(v); }
  JsonWriter& Put(const char* v) { return String(v); }
  JsonWriter& Put(bool v) { return Bool(v); }
  JsonWriter& Put(int v) { return Int(v); }
  JsonWriter& Put(long v) { return Int(v); }
  JsonWriter& Put(long long v) { return Int(v); }
  JsonWriter& Put(unsigned v) { return Uint(v); }
  JsonWriter& Put(unsigned long v) { return Uint(v); }
  JsonWriter& Put(unsigned long long v) { return Uint(v); }
  JsonWriter& Put(double v) { return Double(v); }
  JsonWriter& Put(const Json& v) { return Value(v); }
  JsonWriter& Put(const std::vector<std::string>& v) {
    BeginArray();
    for (const auto& s : v) String(s);
    return EndArray();
  }

  static bool IsEmptyValue(std::string_view v) { return v.empty(); }
  static bool IsEmptyValue(const std::string& v) { return v.empty(); }
  static bool IsEmptyValue(bool v) { return !v; }
  template <class N>
    requires std::is_arithmetic_v<N>
  static bool IsEmptyValue(N v) {
    return v == 0;
  }
  template <class E>
  static bool IsEmptyValue(const std::vector<E>& v) {
    return v.empty();
  }

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  std::optional<Error> err_;
};

// ---- Reading -------------------------------------------------------------

// Parses one whole document (trailing white space allowed). A syntax error
// reads as Go's does: "unexpected end of JSON input" for an empty or cut
// text, "invalid character 'x' looking for beginning of value" and the like
// for the first byte that cannot be there. A document of more than
// max_values values (base/json_depth.hpp) is refused before any is built,
// as "invalid JSON" when it is otherwise well formed.
Result<Json> ParseJSON(std::string_view text, size_t max_values = kMaxJSONValues);
// The syntax error of a text that does not parse, in those words.
Error JSONSyntaxError(std::string_view text);
// Parses the first JSON value of text and reports how many bytes it used;
// what follows is left alone (a second document, log noise).
Result<std::pair<Json, size_t>> ParseFirstJSON(std::string_view text, size_t max_values = kMaxJSONValues);

// ---- Scanning text as written ---------------------------------------------
// For slicing values out of a document byte for byte (raw members, files
// rewritten in part). Only quotes and brackets are matched, so the ends are
// exact on valid JSON; check validity first where it matters.

// Index past white space from pos.
size_t SkipJSONSpace(std::string_view s, size_t pos);
// Where the value starting at pos (white space skipped first) ends: the
// index just past it, or npos when the text stops before it is complete.
size_t JSONValueEnd(std::string_view s, size_t pos);
// Calls fn(quotedKey, value) for each member of the object text in order,
// both as written; stops early when fn returns false. A text that stops
// being an object ends the walk.
template <class Fn>
void ForEachJSONMember(std::string_view s, Fn&& fn) {
  size_t i = SkipJSONSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  for (i = SkipJSONSpace(s, i + 1); i < s.size() && s[i] == '"';) {
    const size_t key_end = JSONValueEnd(s, i);
    if (key_end == std::string_view::npos) return;
    const std::string_view quoted = s.substr(i, key_end - i);
    i = SkipJSONSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return;
    i = SkipJSONSpace(s, i + 1);
    const size_t value_end = JSONValueEnd(s, i);
    if (value_end == std::string_view::npos) return;
    if (!fn(quoted, s.substr(i, value_end - i))) return;
    i = SkipJSONSpace(s, value_end);
    if (i >= s.size() || s[i] != ',') return;
    i = SkipJSONSpace(s, i + 1);
  }
}

// Member lookup as declared records read: the exact name, else the first
// member equal to it without regard to case. Null counts as absent.
const Json* FindMember(const Json& object, std::string_view name);

// Typed reads of declared record fields. A missing or null member leaves out
// untouched and succeeds; a value of the wrong type fails the way a strict
// decoder does.
Status ReadField(const Json& object, std::string_view name, std::string& out);
Status ReadField(const Json& object, std::string_view name, int64_t& out);
Status ReadField(const Json& object, std::string_view name, int& out);
Status ReadField(const Json& object, std::string_view name, bool& out);
Status ReadField(const Json& object, std::string_view name, double& out);
Status ReadField(const Json& object, std::string_view name, std::vector<std::string>& out);

// The JSON type name used in decode errors: "string", "number", "object"...
std::string JSONTypeName(const Json& v);

}  // namespace glowdeck
