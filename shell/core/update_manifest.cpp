/*
 * Turns the update host's status and body into no update, an offered update or an error.
 * ReadUpdateCheckReply judges the status, has ParseUpdateManifest read the body, and only then
 * compares versions and checks the download address, so a malformed manifest is an error even when
 * its version is not newer. ExpandUpdateEndpoint stands apart and fills the placeholders of the
 * address. Nothing here touches the network or keeps state between calls.
 */
#include "shell/core/update_manifest.hpp"

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace glowdeck::shell {
namespace {

using Json = nlohmann::json;

// Three outcomes: a failure for a value of the wrong type, an empty optional for a key that is
// absent or null, else the string. Callers must test both layers; an empty string counts as
// present.
Result<std::optional<std::string>> OptionalStringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(Errorf("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Keeps the unreserved URL characters and writes every other byte as % and two upper-case hex
// digits: "1.0.66+1" becomes "1.0.66%2B1".
std::string PercentEncodeComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// pos moves past the inserted text, so a replacement that contains the search text is not searched
// again. from must not be empty, since it would then match at every position.
void ReplaceAllText(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

Result<UpdateManifest> ParseUpdateManifest(std::string_view body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(NewError("the update manifest is not JSON"));
  if (!doc.is_object()) return Fail(NewError("the update manifest is not a JSON object"));

  UpdateManifest m;
  auto version = OptionalStringField(doc, "version");
  if (!version) return Fail(version.error());
  auto name = OptionalStringField(doc, "name");
  if (!name) return Fail(name.error());
  // The two keys are one field under two names, so setting both is an error even when they agree;
  // a null in one of them counts as unset.
  if (*version && *name) return Fail(NewError("duplicate field `version`"));
  std::optional<std::string> text = *version ? *version : *name;
  if (!text) return Fail(NewError("the `version` field was not set on the updater response"));
  // A view into text, which must outlive it. "vv1.0.67" is read as 1.0.67, and version_text loses
  // the prefix too.
  std::string_view trimmed = *text;
  while (trimmed.starts_with('v')) trimmed.remove_prefix(1);
  auto parsed = ParseReleaseVersion(trimmed);
  if (!parsed) return Fail(Wrap("invalid value for `version`", parsed.error()));
  m.version_text = std::string(trimmed);
  m.version = std::move(*parsed);

  auto notes = OptionalStringField(doc, "notes");
  if (!notes) return Fail(notes.error());
  m.notes = std::move(*notes);
  auto pub_date = OptionalStringField(doc, "pub_date");
  if (!pub_date) return Fail(pub_date.error());
  if (*pub_date && !ParseRFC3339(**pub_date)) {
    return Fail(Errorf("invalid value for `pub_date`: {} is not an RFC 3339 date-time", Quote(**pub_date)));
  }
  m.pub_date = std::move(*pub_date);

  // Once platforms is an object, its entry must be complete: a top-level url or signature does not
  // fill a gap. A null platforms falls through to the flat form below.
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Fail(NewError("invalid type for `platforms`: expected an object"));
    auto entry = platforms->find(kBundlePlatformKey);
    if (entry == platforms->end()) entry = platforms->find(kPlatformKey);
    if (entry == platforms->end()) {
      return Fail(Errorf("none of the platforms `{}`, `{}` was found in the update manifest", kBundlePlatformKey,
                         kPlatformKey));
    }
    if (!entry->is_object()) return Fail(NewError("invalid type for a platform entry: expected an object"));
    auto url = OptionalStringField(*entry, "url");
    if (!url) return Fail(url.error());
    auto signature = OptionalStringField(*entry, "signature");
    if (!signature) return Fail(signature.error());
    if (!*url) return Fail(NewError("the platform entry has no `url`"));
    if (!*signature) return Fail(NewError("the platform entry has no `signature`"));
    m.url = std::move(**url);
    m.signature = std::move(**signature);
    return m;
  }
  auto url = OptionalStringField(doc, "url");
  if (!url) return Fail(url.error());
  if (!*url) return Fail(NewError("the `url` field was not set on the updater response"));
  auto signature = OptionalStringField(doc, "signature");
  if (!signature) return Fail(signature.error());
  if (!*signature) return Fail(NewError("the `signature` field was not set on the updater response"));
  m.url = std::move(**url);
  m.signature = std::move(**signature);
  return m;
}

Result<std::optional<OfferedUpdate>> ReadUpdateCheckReply(int status, std::string_view body,
                                                          const ReleaseVersion& current) {
  if (status == 204) return std::optional<OfferedUpdate>();
  if (status < 200 || status > 299) return Fail(NewError("Could not fetch a valid release JSON from the remote"));
  auto manifest = ParseUpdateManifest(body);
  if (!manifest) return Fail(manifest.error());
  // Comes before the address check, so a manifest that is not newer gives no update even if its
  // address is not https.
  if (CompareVersions(manifest->version, current) <= 0) return std::optional<OfferedUpdate>();
  // The installer is run with the user's rights: it must come over TLS.
  if (!HasPrefixFold(manifest->url, "https://")) {
    return Fail(Errorf("the download address {} is not https", Quote(manifest->url)));
  }
  return std::optional<OfferedUpdate>(
      OfferedUpdate{manifest->version_text, std::move(manifest->url), std::move(manifest->signature)});
}

std::string ExpandUpdateEndpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  const std::string version = PercentEncodeComponent(current_version);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", version}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", "installer"}};
  // Percent signs and braces in the version were encoded above, so an inserted value cannot form a
  // new placeholder. The escaped form is matched with upper-case hex digits only.
  for (const auto& [name, value] : names) {
    // fmt turns each doubled brace into one, so the name "target" gives "{{target}}".
    ReplaceAllText(out, fmt::format("{{{{{}}}}}", name), value);
    ReplaceAllText(out, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return out;
}

}  // namespace glowdeck::shell
