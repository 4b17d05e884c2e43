// Shared readers for the module's declared records: member names exact else
// without regard to case, missing or null members left as they are, values
// of the wrong type failing as a strict decoder does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace glowdeck::protocol::detail {

// "json: cannot unmarshal <kind> into field <name> of type <type>".
Error TypeError(const Json& v, std::string_view name, std::string_view type);
// Fails unless j is an object; typeName names the record in the error.
Status RequireObject(const Json& j, std::string_view typeName);

// Null elements read as "" / 0, as a lenient decoder leaves them.
Status ReadStringList(const Json& obj, std::string_view name, std::vector<std::string>& out);
Status ReadIntList(const Json& obj, std::string_view name, std::vector<int64_t>& out);
Status ReadUint32(const Json& obj, std::string_view name, uint32_t& out);
Status ReadOptionalBool(const Json& obj, std::string_view name, std::optional<bool>& out);
Status ReadOptionalString(const Json& obj, std::string_view name, std::optional<std::string>& out);
Status ReadOptionalInt(const Json& obj, std::string_view name, std::optional<int64_t>& out);

// A nested record held by value or as optional: absent or null leaves out
// alone; anything but an object fails.
template <class T, class Decode>
Status ReadRecord(const Json& obj, std::string_view name, std::string_view typeName, T& out, Decode decode) {
  const Json* v = FindMember(obj, name);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(TypeError(*v, name, typeName));
  auto r = decode(*v);
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

// Like FindMember, but a null member is found too; key receives the name
// as it is spelled in the document.
const Json* FindMemberWithNull(const Json& obj, std::string_view name, std::string* key);

}  // namespace glowdeck::protocol::detail
