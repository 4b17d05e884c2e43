#include "tallymeter/lenient_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace glowdeck::tallymeter {

const Json* GetPath(const Json& object, std::string_view path) {
  const Json* cur = &object;
  size_t start = 0;
  while (true) {
    if (!cur->is_object()) return nullptr;
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

namespace {

std::string NonBlankString(const Json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return TrimSpace(v->get_ref<const std::string&>());
}

}  // namespace

std::string FirstString(const Json& object, Keys keys) {
  if (!object.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    std::string s = NonBlankString(&*it);
    if (!s.empty()) return s;
  }
  return {};
}

std::string FirstStringAtPaths(const Json& object, Keys paths) {
  for (std::string_view path : paths) {
    std::string s = NonBlankString(GetPath(object, path));
    if (!s.empty()) return s;
  }
  return {};
}

Time FirstRFC3339AtPaths(const Json& object, Keys paths) {
  std::string text = FirstStringAtPaths(object, paths);
  if (text.empty()) return Time{};
  return ParseRFC3339(text).value_or(Time{});
}

std::optional<int64_t> IntAtPathsWithPresence(const Json& object, Keys paths) {
  for (std::string_view path : paths) {
    const Json* v = GetPath(object, path);
    if (v == nullptr) continue;
    if (auto n = AnyToInt(*v)) return n;
  }
  return std::nullopt;
}

std::optional<double> FloatAtPaths(const Json& object, Keys paths) {
  for (std::string_view path : paths) {
    const Json* v = GetPath(object, path);
    if (v == nullptr) continue;
    if (auto n = AnyToFloat(*v)) return n;
  }
  return std::nullopt;
}

bool BoolAtPaths(const Json& object, Keys paths) {
  for (std::string_view path : paths) {
    const Json* v = GetPath(object, path);
    if (v == nullptr) continue;
    if (auto b = AnyToBool(*v)) return *b;
  }
  return false;
}

std::optional<int64_t> AnyToInt(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double f = std::trunc(value.get<double>());
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(f);
  }
  if (value.is_string()) {
    std::string_view s = TrimSpaceView(value.get_ref<const std::string&>());
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    // Accumulate negatively so the most negative value fits.
    int64_t n = 0;
    for (size_t i = 0; i < digits; ++i) {
      int d = s[i] - '0';
      if (n < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
      n = n * 10 - d;
    }
    if (negative) return n;
    if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -n;
  }
  return std::nullopt;
}

std::optional<double> AnyToFloat(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view s = TrimSpaceView(value.get_ref<const std::string&>());
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<bool> AnyToBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string s = TrimLower(value.get_ref<const std::string&>());
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

const Json* ProviderListMember(const Json& object) {
  if (!object.is_object()) return nullptr;
  for (const char* key : {"providers", "items", "data", "results"}) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads text as a stream of JSON documents. Stops without error at the end of
// the text, or at an unreadable document once entries were collected.
Result<std::vector<Json>> DecodeProviderStream(std::string_view text) {
  std::vector<Json> entries;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
    if (pos >= text.size()) return entries;
    auto doc = ParseFirstJSON(text.substr(pos));
    if (!doc) {
      if (!entries.empty()) return entries;
      return Fail(Wrap("parse tallymeter json", doc.error()));
    }
    auto& [value, used] = *doc;
    pos += used;
    const Json* list = value.is_array() ? &value : ProviderListMember(value);
    if (list != nullptr) {
      for (auto& e : *list) entries.push_back(e);
    }
  }
}

}  // namespace

Result<std::vector<Json>> ExtractProvidersFromRawJSON(std::string_view raw) {
  // The tool's texts are not always valid UTF-8; a bad byte inside a string
  // must cost that character only, not the whole output.
  std::string sanitized;
  std::string_view text = raw;
  if (!ValidUTF8(raw)) {
    sanitized = ToValidUTF8(raw);
    text = sanitized;
  }
  auto whole = DecodeProviderStream(text);
  if (whole) return whole;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[' && text[i] != '{') continue;
    auto attempt = DecodeProviderStream(text.substr(i));
    if (attempt) return attempt;
  }
  return whole;
}

}  // namespace glowdeck::tallymeter
