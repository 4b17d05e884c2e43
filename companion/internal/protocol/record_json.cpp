/*
 * Moves single members of a JSON object into typed outputs. Each Read function looks its member up
 * with FindMember and returns Ok with the output untouched when nothing is found. Otherwise it
 * checks the JSON kind and assigns the output only after the whole value has been accepted. A
 * mismatch becomes a TypeError naming the member and the expected type. Lists of integers and
 * optional integers share IntValue, so both follow the same range rule.
 */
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

// Non-negative numbers from parsed text are held as unsigned, so 5 takes the second branch and -5
// the first. Floating-point values fail both, even 5.0.
Result<int64_t> IntValue(const Json& v, std::string_view name) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808 is
  // an error instead of wrapping to a negative number.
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
  // Collected apart from out, so a bad element halfway leaves the caller's list unchanged. On
  // success the old content is replaced, not extended.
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
    // Null has to be handled before IntValue, which would reject it as a wrong type.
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
  // Covers values held as signed. The lower bound matters because a cast of -1 would give
  // 4294967295.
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
  // The exact spelling is tried first, so it wins when the object also holds a variant that
  // differs only in case.
  if (auto it = obj.find(name); it != obj.end()) {
    if (key) *key = it.key();
    return &*it;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) {
      if (key) *key = it.key();
      // The pointer refers into obj and is good only while obj lives and keeps this member.
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace glowdeck::protocol::detail
