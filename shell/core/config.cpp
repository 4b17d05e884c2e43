/*
 * Turns the compiled-in version text into numbers and builds the version and user agent strings
 * from them. The text is parsed once, on the first call of PackageVersion, and a malformed one
 * aborts the process.
 */
#include "shell/core/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace glowdeck::shell {
namespace {

// Accepts "0" and "66" but not "", "01", "-1" or "6x"; a number too large for unsigned fails as
// well, through ec.
bool ParseVersionNumber(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

SemanticVersion ParseConfiguredVersion(std::string_view text) {
  SemanticVersion v;
  const size_t a = text.find('.');
  const size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos || !ParseVersionNumber(text.substr(0, a), v.major) ||
      !ParseVersionNumber(text.substr(a + 1, b - a - 1), v.minor) ||
      !ParseVersionNumber(text.substr(b + 1), v.patch)) {
    std::fprintf(stderr, "%s: configured version %.*s is not a semantic version\n", kProductName,
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return v;
}

}  // namespace

std::string SemanticVersion::Text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

const SemanticVersion& PackageVersion() {
  static const SemanticVersion version = ParseConfiguredVersion(kShellVersionText);
  return version;
}

std::string ShellVersion() { return PackageVersion().Text(); }

std::string UserAgent(bool provider_shortcut_registered) {
  return fmt::format("{}/{}+{}{}", kExecutableName, ShellVersion(), kShellBuild,
                     provider_shortcut_registered ? "" : " ProviderShortcut/unavailable");
}

}  // namespace glowdeck::shell
