// Versions of the companion, the device firmware and the usage tool, and the
// matrix of companion/firmware/protocol combinations known to work together.
// Pure functions; the matrix is handed out as a copy callers may change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::versioning {

struct SemVer {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string PreRelease;  // empty for a release

  // "major.minor.patch", then "-" and the pre-release when it is not blank.
  std::string String() const;
  // Semantic version order: numbers first, then a release above any of its
  // pre-releases, then the pre-release identifiers pairwise. Returns -1, 0, 1.
  int Compare(const SemVer& other) const;
};

// Reads "[v]major.minor.patch[-pre][+build]" (build metadata dropped). Error
// texts quote the argument as given: "empty version", "invalid semver %q",
// "invalid major version in %q" (and minor, patch).
[[nodiscard]] Result<SemVer> ParseSemVer(std::string_view text);

// min <= v < max_exclusive.
bool InRange(const SemVer& v, const SemVer& min, const SemVer& max_exclusive);

// One row of the compatibility matrix. Ranges include their minimum and
// exclude their maximum; ProtocolVersion <= 0 means any protocol.
struct CompatibilityRule {
  std::string Name;
  std::string CompanionMin;
  std::string CompanionMaxExclusive;
  std::string FirmwareMin;
  std::string FirmwareMaxExclusive;
  int64_t ProtocolVersion = 0;
  std::string Notes;

  // {"name":..,"companionMin":..,...,"protocolVersion":N,"notes":..}, all keys.
  std::string ToJSON() const;

  static constexpr auto JsonFields() {
    using record::F;
    using R = CompatibilityRule;
    return std::tuple{F("name", &R::Name),
                      F("companionMin", &R::CompanionMin),
                      F("companionMaxExclusive", &R::CompanionMaxExclusive),
                      F("firmwareMin", &R::FirmwareMin),
                      F("firmwareMaxExclusive", &R::FirmwareMaxExclusive),
                      F("protocolVersion", &R::ProtocolVersion),
                      F("notes", &R::Notes)};
  }
};

// A fresh copy of the built-in rules, in the order they are tried.
std::vector<CompatibilityRule> DefaultCompatibilityMatrix();

// The rules as a JSON array, in order.
std::string CompatibilityMatrixJSON(const std::vector<CompatibilityRule>& rules);

struct Compatibility {
  bool compatible = false;
  std::string rule;  // the name of the first matching rule; "" when none
};

// Checks the versions against the built-in matrix. protocol <= 0 matches any
// rule. A rule whose bounds do not parse stops the check with an error even
// when a later rule would match.
[[nodiscard]] Result<Compatibility> IsCompatible(std::string_view companion, std::string_view firmware,
                                                 int64_t protocol);
// The same against the given rules.
[[nodiscard]] Result<Compatibility> IsCompatibleWith(const std::vector<CompatibilityRule>& rules,
                                                     std::string_view companion, std::string_view firmware,
                                                     int64_t protocol);

}  // namespace glowdeck::versioning
