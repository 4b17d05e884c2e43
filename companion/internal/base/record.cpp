#include "record.hpp"

#include "text.hpp"

namespace glowdeck::record::detail {

namespace {

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWS(std::string_view s, size_t i) {
  while (i < s.size() && IsWS(s[i])) ++i;
  return i;
}

// End of the string starting at the quote s[i].
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsWS(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool KeyMatches(std::string_view quoted, std::string_view key) {
  std::string_view plain = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
  if (plain == key) return true;
  // Keys rarely hold escapes; decode only when the plain spelling fails.
  if (plain.find('\\') == std::string_view::npos) return false;
  Json decoded = Json::parse(quoted.begin(), quoted.end(), nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> MemberSlice(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = SkipWS(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  while (true) {
    i = SkipWS(s, i);
    if (i >= s.size() || s[i] != '"') return found;
    size_t keyEnd = StringEnd(s, i);
    std::string_view quoted = s.substr(i, keyEnd - i);
    i = SkipWS(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return found;
    i = SkipWS(s, i + 1);
    size_t valueEnd = ValueEnd(s, i);
    if (KeyMatches(quoted, key)) found = s.substr(i, valueEnd - i);  // the last one wins, as in the parse
    i = SkipWS(s, valueEnd);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return found;
  }
}

std::vector<std::string_view> ElementSlices(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = SkipWS(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i = SkipWS(s, i + 1);
  if (i < s.size() && s[i] == ']') return out;
  while (i < s.size()) {
    size_t end = ValueEnd(s, i);
    out.push_back(s.substr(i, end - i));
    i = SkipWS(s, end);
    if (i >= s.size() || s[i] != ',') break;
    i = SkipWS(s, i + 1);
  }
  return out;
}

const Json* Lookup(const Json& object, std::string_view name, std::string_view* key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) {
    *key = it.key();
    return &*it;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) {
      *key = it.key();
      return &*it;
    }
  }
  return nullptr;
}

Error TypeError(const Json& v, std::string_view name, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), name, type);
}

Error TimeError(std::string_view text) { return Errorf("parsing time {} as RFC 3339", Quote(text)); }

}  // namespace glowdeck::record::detail
