#include "protocol/record_json.hpp"

#include <limits>

#include "base/text.hpp"

namespace glowdeck::protocol::detail {

Error TypeError(const Json& v, std::string_view name, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), name, type);
}

Status RequireObject(const Json& j, std::string_view typeName) {
  if (j.is_object()) return Ok();
  return Fail(Errorf("json: cannot unmarshal {} into value of type {}", JSONTypeName(j), typeName));
}

namespace {

Result<int64_t> IntValue(const Json& v, std::string_view name) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return Fail(TypeError(v, name, "int64"));
}

}  // namespace

Status ReadStringList(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, name, "[]string"));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return Fail(TypeError(item, name, "string"));
    }
  }
  out = std::move(items);
  return Ok();
}

Status ReadIntList(const Json& obj, std::string_view name, std::vector<int64_t>& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, name, "[]int"));
  std::vector<int64_t> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.push_back(0);
      continue;
    }
    auto n = IntValue(item, name);
    if (!n) return Fail(n.error());
    items.push_back(*n);
  }
  out = std::move(items);
  return Ok();
}

Status ReadUint32(const Json& obj, std::string_view name, uint32_t& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return Ok();
  }
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
      v->get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<int64_t>());
    return Ok();
  }
  return Fail(TypeError(*v, name, "uint32"));
}

Status ReadOptionalBool(const Json& obj, std::string_view name, std::optional<bool>& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, name, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadOptionalString(const Json& obj, std::string_view name, std::optional<std::string>& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, name, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadOptionalInt(const Json& obj, std::string_view name, std::optional<int64_t>& out) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  auto n = IntValue(*v, name);
  if (!n) return Fail(n.error());
  out = *n;
  return Ok();
}

const Json* FindMemberWithNull(const Json& obj, std::string_view name, std::string* key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) {
    if (key) *key = it.key();
    return &*it;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) {
      if (key) *key = it.key();
      return &*it;
    }
  }
  return nullptr;
}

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

}  // namespace

std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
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
    std::string_view raw = s.substr(i, valueEnd - i);
    // Keys rarely hold escapes; decode only when the plain spelling fails.
    std::string_view plain = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
    bool match = plain == key;
    if (!match && plain.find('\\') != std::string_view::npos) {
      Json decoded = Json::parse(quoted.begin(), quoted.end(), nullptr, false);
      match = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    if (match) found = raw;
    i = SkipWS(s, valueEnd);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return found;
  }
}

}  // namespace glowdeck::protocol::detail
