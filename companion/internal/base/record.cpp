/*
 * Ties a parsed value tree back to its source text, so raw members can keep their exact bytes.
 * Lookup finds a member in the tree and hands back its key as spelled there, which MemberSlice
 * needs to find the same member in the text. Slices are views into that text and must not outlive
 * it.
 */
#include "record.hpp"

#include "text.hpp"

namespace glowdeck::record::detail {

namespace {

bool KeyMatches(std::string_view quoted, std::string_view key) {
  std::string_view plain = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
  if (plain == key) return true;
  // Keys rarely hold escapes; decode only when the plain spelling fails.
  if (plain.find('\\') == std::string_view::npos) return false;
  // The quotes stay on so this parses as a JSON string; a bad escape gives a discarded value,
  // hence no match.
  Json decoded = Json::parse(quoted.begin(), quoted.end(), nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> MemberSlice(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  ForEachJSONMember(s, [&](std::string_view quoted, std::string_view value) {
    if (KeyMatches(quoted, key)) found = value;  // the last one wins, as in the parse
    return true;
  });
  return found;
}

std::vector<std::string_view> ElementSlices(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = SkipJSONSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i = SkipJSONSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return out;
  while (i < s.size()) {
    const size_t end = JSONValueEnd(s, i);
    if (end == std::string_view::npos) break;
    // Null elements get a slice too, keeping indexes in step with the parsed array.
    out.push_back(s.substr(i, end - i));
    i = SkipJSONSpace(s, end);
    if (i >= s.size() || s[i] != ',') break;
    i = SkipJSONSpace(s, i + 1);
  }
  return out;
}

const Json* Lookup(const Json& object, std::string_view name, std::string_view* key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) {
    *key = it.key();
    return &*it;
  }
  // The tree is sorted by key, so DEVICEID beats DeviceID whatever the document order.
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
