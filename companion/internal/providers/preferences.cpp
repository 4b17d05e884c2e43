#include "providers/preferences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/json.hpp"
#include "base/text.hpp"

namespace glowdeck::providers {
namespace {

Result<std::string> DecodeString(std::string_view raw) {
  Result<Json> v = ParseJSON(raw);
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail(NewError(fmt::format("json: cannot unmarshal {} into string", JSONTypeName(*v))));
  return v->get<std::string>();
}

// A JSON number literal, as Go's json.Number accepts it.
bool IsNumberLiteral(std::string_view text) {
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  Result<Json> v = ParseJSON(text);
  return v && v->is_number();
}

// A JSON number, or a string holding one, as a base-10 signed 64-bit
// integer; fractions and exponents are refused.
Result<int64_t> DecodeInteger(std::string_view raw) {
  std::string number(raw);
  if (!raw.empty() && raw[0] == '"') {
    Result<std::string> text = DecodeString(raw);
    if (!text) return Fail(text.error());
    number = *text;
  }
  if (!IsNumberLiteral(number)) return Fail(NewError(fmt::format("invalid number literal {}", JSONString(number))));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail(NewError(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", JSONString(number))));
  }
  return v;
}

Status CheckConstraints(int64_t v, const std::optional<PreferenceConstraints>& c) {
  if (!c) return Ok();
  if (c->Min && v < *c->Min) return Fail(NewError("value is below minimum"));
  if (c->Max && v > *c->Max) return Fail(NewError("value is above maximum"));
  if (c->Step && *c->Step > 0) {
    // In 128 bits: value - min can overflow 64.
    const __int128 offset = static_cast<__int128>(v) - (c->Min ? *c->Min : 0);
    if (offset % *c->Step != 0) return Fail(NewError("value does not match step"));
  }
  return Ok();
}

}  // namespace

Result<PreferenceValue> ValidatePreferenceValue(std::string_view input, const PreferenceDescriptor& d) {
  const std::string_view raw = TrimSpaceView(input);
  if (raw.empty()) return Fail(NewError("missing preference value"));
  if (raw == "null") {
    if (d.AllowsDefault) return PreferenceValue{};
    return Fail(NewError("default is not supported"));
  }
  const std::string_view type = d.Type;
  if (type == kPreferenceEnum) {
    Result<std::string> v = DecodeString(raw);
    if (!v) return Fail(v.error());
    const bool registered = std::ranges::any_of(d.Options, [&](const PreferenceOption& o) { return o.Value == *v; });
    if (!registered) return Fail(NewError("enum value is not registered"));
    return PreferenceValue::Text(std::move(*v));
  }
  if (type == kPreferenceAction) {
    if (Result<Json> v = ParseJSON(raw); v && v->is_boolean() && v->get<bool>()) return PreferenceValue::Bool(true);
    return Fail(NewError("action requires true"));
  }
  if (type == kPreferenceSecret || type == kPreferenceString) {
    Result<std::string> v = DecodeString(raw);
    if (!v) return Fail(v.error());
    return PreferenceValue::Text(std::move(*v));
  }
  if (type == kPreferenceBoolean) {
    Result<Json> v = ParseJSON(raw);
    if (!v) return Fail(v.error());
    if (!v->is_boolean()) return Fail(NewError(fmt::format("json: cannot unmarshal {} into bool", JSONTypeName(*v))));
    return PreferenceValue::Bool(v->get<bool>());
  }
  if (type == kPreferenceInteger || type == kPreferenceDuration) {
    Result<int64_t> v = DecodeInteger(raw);
    if (!v) return Fail(v.error());
    if (Status s = CheckConstraints(*v, d.Constraints); !s) return Fail(s.error());
    return PreferenceValue::Integer(*v);
  }
  return Fail(NewError(fmt::format("unsupported preference type {}", JSONString(type))));
}

const Error& ErrPreferenceNotFound() {
  static const Error err = NewError("preference not found");
  return err;
}

std::string ProviderPreferenceID(std::string_view provider) {
  return std::string(kProviderPreferencePrefix) + std::string(provider) + std::string(kProviderPreferenceSuffix);
}

bool IsProviderPreferenceID(std::string_view id) {
  return id.starts_with(kProviderPreferencePrefix) && id.ends_with(kProviderPreferenceSuffix);
}

RawJson JsonBool(bool v) { return RawJson{v ? "true" : "false"}; }
RawJson JsonText(std::string_view v) { return RawJson{JSONString(v)}; }

}  // namespace glowdeck::providers
