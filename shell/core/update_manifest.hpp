// The update manifest served at the update address ("latest-linux.json"),
// the address's placeholders, and the reading of the host's answer into
// "nothing newer" or an offered update.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/core/version_order.hpp"

namespace glowdeck::shell {

inline constexpr char kUpdateManifestName[] = "latest-linux.json";
// The entry this build installs from, then the plain platform entry.
inline constexpr char kBundlePlatformKey[] = "linux-x86_64-installer";
inline constexpr char kPlatformKey[] = "linux-x86_64";

struct UpdateManifest {
  std::string version_text;  // leading "v"s dropped
  ReleaseVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

// Reads a manifest and picks its platform entry; the entry is required
// whatever the version.
[[nodiscard]] Result<UpdateManifest> ParseUpdateManifest(std::string_view body);

// The host's answer: 204 is nothing new; any other 2xx a manifest whose
// version is compared with current; anything else fails. An offered
// download address must be https.
[[nodiscard]] Result<std::optional<OfferedUpdate>> ReadUpdateCheckReply(int status, std::string_view body,
                                                                        const ReleaseVersion& current);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}
// (also in their percent-encoded forms) in the configured address.
[[nodiscard]] std::string ExpandUpdateEndpoint(std::string_view endpoint, std::string_view current_version);

}  // namespace glowdeck::shell
