/*
 * Decides whether a companion and a firmware version may work together over a given protocol.
 * IsCompatible passes the built-in rules to IsCompatibleWith, which parses both versions, skips
 * rules for another protocol and reports the first rule whose two ranges hold both versions, so
 * rule order matters. ParseSemVer and SemVer::Compare supply the ordering behind those ranges, and
 * two functions write rules out as JSON.
 */
#include "versioning/versioning.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"

namespace glowdeck::versioning {
namespace {

// strconv.Atoi's grammar: optional sign, decimal digits, whole text, in range.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Both checks are needed: ec reports missing digits or a value beyond 64 bits, and ptr stops
  // short of the end on trailing text such as "1x".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude of INT64_MIN is one above INT64_MAX, so it cannot be cast and then negated
    // like the others.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Empty pieces are kept: "1..2" gives three parts and an empty text gives one. The parts are views
// into s, so its text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A version without a pre-release ranks above one that has it. Otherwise the dotted parts are
// compared from the left: numbers by value, so rc.2 is below rc.10, a number below a word, and
// words byte by byte. If the shared parts are equal, the longer list ranks higher, so rc.1 is
// above rc.
int ComparePreRelease(std::string_view left_raw, std::string_view right_raw) {
  const std::string_view left = TrimSpaceView(left_raw);
  const std::string_view right = TrimSpaceView(right_raw);
  if (left == right) return 0;
  if (left.empty()) return 1;
  if (right.empty()) return -1;
  const auto l = Split(left, '.');
  const auto r = Split(right, '.');
  for (size_t i = 0; i < l.size() && i < r.size(); ++i) {
    if (l[i] == r[i]) continue;
    const auto ln = ParseInt(l[i]);
    const auto rn = ParseInt(r[i]);
    if (ln && rn) {
      // Same number spelled differently (01 against 1): left sorts above so
      // the order stays total and stable.
      return *ln == *rn ? 1 : Sign(*ln, *rn);
    }
    if (ln) return -1;
    if (rn) return 1;
    return l[i] < r[i] ? -1 : 1;
  }
  return Sign(static_cast<int64_t>(l.size()), static_cast<int64_t>(r.size()));
}

}  // namespace

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!TrimSpaceView(PreRelease).empty()) {
    out.push_back('-');
    out.append(PreRelease);
  }
  return out;
}

int SemVer::Compare(const SemVer& other) const {
  if (int c = Sign(Major, other.Major)) return c;
  if (int c = Sign(Minor, other.Minor)) return c;
  if (int c = Sign(Patch, other.Patch)) return c;
  return ComparePreRelease(PreRelease, other.PreRelease);
}

Result<SemVer> ParseSemVer(std::string_view text) {
  std::string_view s = TrimSpaceView(text);
  if (s.empty()) return Fail(NewError("empty version"));
  if (s.front() == 'v') s.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, so the dash in "1.0.0+a-b" does not start
  // a pre-release. "v1.2.3-rc.1+b5" leaves core 1.2.3 and pre-release rc.1.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);

  SemVer v;
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.PreRelease = TrimSpace(s.substr(dash + 1));
    core = TrimSpaceView(s.substr(0, dash));
  }
  const auto parts = Split(core, '.');
  if (parts.size() != 3) return Fail(Errorf("invalid semver {}", Quote(text)));

  const char* names[] = {"major", "minor", "patch"};
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseInt(parts[i]);
    if (!n || *n < 0) {
      return Fail(Errorf("invalid {} version in {}", names[i], Quote(text)));
    }
    *fields[i] = *n;
  }
  return v;
}

// The upper bound is excluded, but 2.0.0-rc.1 sorts below 2.0.0 and so falls inside 1.0.0 to
// 2.0.0, while 1.0.0-rc.1 falls below the minimum.
bool InRange(const SemVer& v, const SemVer& min, const SemVer& max_exclusive) {
  return v.Compare(min) >= 0 && v.Compare(max_exclusive) < 0;
}

std::string CompatibilityRule::ToJSON() const {
  JsonWriter w;
  record::Write(w, *this);
  return w.text();
}

std::string CompatibilityMatrixJSON(const std::vector<CompatibilityRule>& rules) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& rule : rules) record::Write(w, rule);
  w.EndArray();
  return w.text();
}

// Both rules cover the same version ranges and differ in protocol, so a caller that passes
// protocol 0 gets the first one, v2-usb-first.
std::vector<CompatibilityRule> DefaultCompatibilityMatrix() {
  return {
      {
          .Name = "v2-usb-first",
          .CompanionMin = "1.0.0",
          .CompanionMaxExclusive = "2.0.0",
          .FirmwareMin = "1.0.0",
          .FirmwareMaxExclusive = "2.0.0",
          .ProtocolVersion = 2,
          .Notes = "Companion v1.x negotiates protocol v2 on USB-first firmware when available.",
      },
      {
          .Name = "v1-stable",
          .CompanionMin = "1.0.0",
          .CompanionMaxExclusive = "2.0.0",
          .FirmwareMin = "1.0.0",
          .FirmwareMaxExclusive = "2.0.0",
          .ProtocolVersion = 1,
          .Notes = "Companion v1.x supports firmware v1.x on protocol v1 fallback.",
      },
  };
}

Result<Compatibility> IsCompatible(std::string_view companion, std::string_view firmware, int64_t protocol) {
  return IsCompatibleWith(DefaultCompatibilityMatrix(), companion, firmware, protocol);
}

Result<Compatibility> IsCompatibleWith(const std::vector<CompatibilityRule>& rules, std::string_view companion,
                                       std::string_view firmware, int64_t protocol) {
  auto comp = ParseSemVer(companion);
  if (!comp) return Fail(Wrap("parse companion version", comp.error()));
  auto fw = ParseSemVer(firmware);
  if (!fw) return Fail(Wrap("parse firmware version", fw.error()));

  for (const auto& rule : rules) {
    // A protocol of zero or less, on either side, matches any.
    if (protocol > 0 && rule.ProtocolVersion > 0 && protocol != rule.ProtocolVersion) continue;
    const struct {
      const std::string& text;
      const char* what;
    } bounds[] = {
        {rule.CompanionMin, "companion min"},
        {rule.CompanionMaxExclusive, "companion max"},
        {rule.FirmwareMin, "firmware min"},
        {rule.FirmwareMaxExclusive, "firmware max"},
    };
    // Filled in the order of bounds: companion minimum and maximum, then firmware minimum and
    // maximum. A bound that does not parse fails the whole call instead of skipping the rule, but
    // rules after a match are not examined.
    SemVer parsed[4];
    for (size_t i = 0; i < 4; ++i) {
      auto b = ParseSemVer(bounds[i].text);
      if (!b) return Fail(Wrapf(b.error(), "parse matrix {} {}", bounds[i].what, Quote(bounds[i].text)));
      parsed[i] = std::move(*b);
    }
    if (InRange(*comp, parsed[0], parsed[1]) && InRange(*fw, parsed[2], parsed[3])) {
      return Compatibility{.compatible = true, .rule = rule.Name};
    }
  }
  // Finding no rule is a normal answer, not an error; errors are kept for versions that do not
  // parse.
  return Compatibility{};
}

}  // namespace glowdeck::versioning
