/*
 * Reads a version text into numbers and identifier lists, writes it back and orders two of them.
 * Parsing cuts from the right, first the build part, then the pre-release, so that what remains
 * must be exactly three numbers. The comparison goes the other way, from major down to build, and
 * stops at the first difference. It relies on the parser having refused empty identifiers and
 * leading zeros.
 */
#include "shell/core/version_order.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.hpp"

namespace glowdeck::shell {
namespace {

// The empty check matters because all_of is true for an empty range.
bool AllDigitsVo(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Zero itself passes, "01" does not. A number too large for unsigned long long is refused, not
// wrapped: 99999999999999999999 makes from_chars report an error.
std::optional<unsigned long long> ReadNumberVo(std::string_view s) {
  if (!AllDigitsVo(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at dots and returns nothing if one piece is bad. With numeric_strict, "01" is refused but
// "0" and "01a" pass; the build part is read without it, so "007" is kept as written.
std::optional<std::vector<std::string>> ReadIdentifiersVo(std::string_view s, bool numeric_strict) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty text, a doubled dot and a dot at either end.
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    if (numeric_strict && AllDigitsVo(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// string compare promises a sign, not a size, so the result is brought down to -1, 0 or 1.
int SignOfVo(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Numeric identifiers compare as numbers and below alphanumeric ones;
// alphanumeric ones compare as ASCII text.
int CompareIdentifier(const std::string& a, const std::string& b) {
  const bool an = AllDigitsVo(a);
  const bool bn = AllDigitsVo(b);
  if (an && bn) {
    // Without leading zeros a longer number is the larger one; build
    // metadata may keep zeros, so strip them first.
    const auto sa = a.find_first_not_of('0');
    const auto sb = b.find_first_not_of('0');
    // An identifier of zeros alone becomes an empty view, the shortest and so the smallest number.
    const std::string_view ta = sa == std::string::npos ? std::string_view() : std::string_view(a).substr(sa);
    const std::string_view tb = sb == std::string::npos ? std::string_view() : std::string_view(b).substr(sb);
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (int c = SignOfVo(ta.compare(tb)); c != 0) return c;
    // Equal numbers can still differ in text: "01" ranks below "1", so different build texts do
    // not tie.
    return SignOfVo(a.compare(b));
  }
  if (an != bn) return an ? -1 : 1;
  return SignOfVo(a.compare(b));
}

int CompareIdentifierLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = CompareIdentifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // When one list begins with the whole of the other, the longer ranks higher: alpha is below
  // alpha.1.
  return a.size() < b.size() ? -1 : 1;
}

std::string JoinDots(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // Finding out whether a dot is due from the text so far works because parsed identifiers are
    // never empty.
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::string ReleaseVersion::Text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + JoinDots(pre);
  if (!build.empty()) out += "+" + JoinDots(build);
  return out;
}

Result<ReleaseVersion> ParseReleaseVersion(std::string_view text) {
  const auto invalid = [&] { return Fail(Errorf("invalid version {}", Quote(text))); };
  std::string_view rest = text;
  ReleaseVersion v;
  // The plus is cut off first because build identifiers may contain a dash: in "1.0.0+a-b" the
  // dash must not start a pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = ReadIdentifiersVo(rest.substr(plus + 1), false);
    if (!build) return invalid();
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first dash is the separator; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = ReadIdentifiersVo(rest.substr(dash + 1), true);
    if (!pre) return invalid();
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return invalid();
  const size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return invalid();
  auto major = ReadNumberVo(rest.substr(0, d1));
  auto minor = ReadNumberVo(rest.substr(d1 + 1, d2 - d1 - 1));
  auto patch = ReadNumberVo(rest.substr(d2 + 1));
  if (!major || !minor || !patch) return invalid();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int CompareVersions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = CompareIdentifierLists(a.pre, b.pre); c != 0) return c;
  // Build metadata: none ranks below some.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return CompareIdentifierLists(a.build, b.build);
}

}  // namespace glowdeck::shell
