#include "tallymeter/lenient_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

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

// Where the value opened at each "[" or "{" ends, as JSONValueEnd finds it
// from there (npos: the text ends first), for every bracket in one pass.
// Scans from different brackets differ only in whether a given byte is inside
// a string; two that agree there agree from then on. So at most three scans
// run side by side (outside a string, inside, just after a backslash inside),
// each holding the brackets still open on it by the depth they opened at.
class BracketEnds {
 public:
  explicit BracketEnds(std::string_view text) : ends_(text.size(), std::string_view::npos) {
    for (size_t p = 0; p < text.size(); ++p) Step(text[p], p);
  }
  size_t At(size_t pos) const { return ends_[pos]; }
  // Scan steps and moved brackets of the pass.
  size_t work() const { return work_; }

 private:
  enum State { kOutside, kInString, kEscaped };
  struct Scan {
    State state = kOutside;
    int64_t level = 0;
    std::multimap<int64_t, size_t> open;  // opening level -> bracket
  };

  void Step(char c, size_t p) {
    const bool opener = c == '[' || c == '{';
    if (opener && std::none_of(scans_.begin(), scans_.end(), [](const Scan& s) { return s.state == kOutside; })) {
      scans_.emplace_back();
    }
    work_ += scans_.size();
    for (Scan& s : scans_) {
      switch (s.state) {
        case kEscaped:
          s.state = kInString;
          break;
        case kInString:
          if (c == '\\') s.state = kEscaped;
          if (c == '"') s.state = kOutside;
          break;
        case kOutside:
          if (c == '"') {
            s.state = kInString;
          } else if (opener) {
            s.open.emplace(s.level++, p);
          } else if (c == ']' || c == '}') {
            --s.level;
            while (!s.open.empty() && std::prev(s.open.end())->first == s.level) {
              ends_[std::prev(s.open.end())->second] = p + 1;
              s.open.erase(std::prev(s.open.end()));
            }
          }
          break;
      }
    }
    // A scan with nothing open no longer matters; scans in the same state
    // share their future, so they become one (the smaller merged into the
    // larger, its levels moved into the larger's frame).
    std::erase_if(scans_, [](const Scan& s) { return s.open.empty(); });
    for (size_t a = 0; a < scans_.size(); ++a) {
      for (size_t b = a + 1; b < scans_.size();) {
        if (scans_[a].state != scans_[b].state) {
          ++b;
          continue;
        }
        if (scans_[a].open.size() < scans_[b].open.size()) std::swap(scans_[a], scans_[b]);
        Scan& into = scans_[a];
        const int64_t shift = into.level - scans_[b].level;
        for (const auto& [level, pos] : scans_[b].open) into.open.emplace(level + shift, pos);
        work_ += scans_[b].open.size();
        scans_.erase(scans_.begin() + static_cast<std::ptrdiff_t>(b));
      }
    }
  }

  std::vector<size_t> ends_;
  std::vector<Scan> scans_;
  size_t work_ = 0;
};

// What the search from later brackets keeps: where each bracket's value
// ends, and the stream positions known to fail when nothing was collected
// before them (the rest of the text reads the same from there whoever got
// there).
struct StreamMemo {
  BracketEnds ends;
  std::vector<bool> failed;
};

// Reads text from pos as a stream of JSON documents. Stops at the end of the
// text, or at an unreadable document once entries were collected; fails
// (nullopt, the cause in *why when asked) at one before that. scanned counts
// the bytes looked at.
std::optional<std::vector<Json>> ReadProviderStream(std::string_view text, size_t pos, StreamMemo* memo,
                                                    size_t& scanned, std::optional<Error>* why) {
  std::vector<Json> entries;
  std::vector<size_t> chain;  // document starts read with nothing collected
  auto fail = [&](auto cause) -> std::optional<std::vector<Json>> {
    if (!entries.empty()) return entries;
    if (memo != nullptr) {
      for (size_t at : chain) memo->failed[at] = true;
    }
    if (why != nullptr) *why = cause();
    return std::nullopt;
  };
  auto end_of_input = [] { return NewError("unexpected end of JSON input"); };
  while (true) {
    while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
    if (pos >= text.size()) return entries;
    if (entries.empty()) {
      if (memo != nullptr && memo->failed[pos]) return fail(end_of_input);
      chain.push_back(pos);
    }
    size_t end = std::string_view::npos;
    if (memo != nullptr && (text[pos] == '[' || text[pos] == '{')) {
      end = memo->ends.At(pos);
    } else {
      end = JSONValueEnd(text, pos);
      scanned += (end == std::string_view::npos ? text.size() : end) - pos;
    }
    if (end == std::string_view::npos) return fail(end_of_input);
    auto value = ParseJSON(text.substr(pos, end - pos));
    scanned += end - pos;
    if (!value) return fail([&] { return value.error(); });
    const Json* list = value->is_array() ? &*value : ProviderListMember(*value);
    if (list != nullptr) {
      for (auto& e : *list) entries.push_back(e);
    }
    pos = end;
  }
}

}  // namespace

Result<std::vector<Json>> ExtractProvidersFromRawJSON(std::string_view raw, ExtractWork* work) {
  // The tool's texts are not always valid UTF-8; a bad byte inside a string
  // must cost that character only, not the whole output.
  std::string sanitized;
  std::string_view text = raw;
  if (!ValidUTF8(raw)) {
    sanitized = ToValidUTF8(raw);
    text = sanitized;
  }
  ExtractWork local;
  ExtractWork& done = work != nullptr ? *work : local;
  done = ExtractWork{};
  std::optional<Error> why;
  if (auto whole = ReadProviderStream(text, 0, nullptr, done.bytes_scanned, &why)) return std::move(*whole);

  // Then the first "[" or "{" from which the text reads as such a stream,
  // found without reading the rest of the text again for every bracket.
  StreamMemo memo{BracketEnds(text), std::vector<bool>(text.size() + 1, false)};
  done.bytes_scanned += memo.ends.work();
  // Bounds what is parsed for pathological texts (valid values nested
  // deeply inside each other are parsed whole once per level).
  const size_t budget = 16 * text.size() + (64 << 10);
  for (size_t i = 0; i < text.size() && done.bytes_scanned <= budget; ++i) {
    if ((text[i] != '[' && text[i] != '{') || memo.failed[i]) continue;
    if (auto found = ReadProviderStream(text, i, &memo, done.bytes_scanned, nullptr)) return std::move(*found);
  }
  return Fail(Wrap("parse tallymeter json", *why));
}

}  // namespace glowdeck::tallymeter
