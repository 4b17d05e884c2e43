/*
 * Turns a manifest and the files it lists into a Pack, and later compares that Pack with what a
 * device advertises. LoadVerified picks the route by location: URL, folder or ZIP file.
 * LoadFromReader does the assembly through a callback that returns file bytes by name, so it does
 * not depend on where they come from. It checks each file alone first, then the files against each
 * other and the spec, and the first failure ends the load with no partial Pack.
 * ValidateAgainstCapabilities is a separate step on a loaded Pack, since its answer depends on the
 * device.
 */
#include "themepack/themepack.hpp"

#include <sys/stat.h>

#include <set>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "httpclient/url.hpp"
#include "themepack/sprite.hpp"
#include "themespec/validate.hpp"

namespace glowdeck::themepack {
namespace {

// The match is exact, so callers lower-case the name first. The pointer refers to the constant
// table and stays valid; null means the name is unknown.
const CapabilityFlag* FindCapability(std::string_view name) {
  for (const auto& c : kThemeCapabilities) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// 64 hex digits are the 32 bytes of a SHA-256 digest.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A "." element names the folder that holds it ("/themes/u/a/." is the
// folder "/themes/u/a"), so a file written there would replace the folder.
bool DevicePathHasDotElement(std::string_view path) {
  // The slash is part of both patterns, so only an element that is a single dot matches; names
  // such as "a." or ".x" do not.
  return path.ends_with("/.") || path.find("/./") != std::string_view::npos;
}

// Cleans the entry and checks both names before anything is read. The returned File carries the
// cleaned entry, and the later duplicate, slot and reference checks compare those cleaned paths.
Result<File> LoadEntry(const PackFileReader& read, const FileEntry& raw) {
  FileEntry e = raw;
  e.Path = TrimSpace(raw.Path);
  e.SHA256 = TrimLower(raw.SHA256);
  if (auto st = ValidateDevicePath(e.Path); !st) return Fail(st.error());
  auto name = CleanPackFile(raw.File);
  if (!name) return Fail(name.error());
  e.File = *name;
  auto data = read(e.File);
  if (!data) return Fail(Wrapf(data.error(), "read {}", e.File));
  const auto got = static_cast<int64_t>(data->size());
  if (e.Bytes >= 1 && e.Bytes != got) {
    return Fail(Errorf("{} byte size mismatch: got={} expected={}", e.File, got, e.Bytes));
  }
  // Plain string comparison works because both sides are lower-case by now. A digest of the wrong
  // length or form is not reported as such; it simply never matches.
  if (!e.SHA256.empty()) {
    const std::string digest = SHA256Hex(*data);
    if (digest != e.SHA256) return Fail(Errorf("{} sha256 mismatch: got={} expected={}", e.File, digest, e.SHA256));
  }
  return File{std::move(e), std::move(*data)};
}

// The prefix rule works both ways: a screensaver pack keeps every file under it, and another pack
// none. "/themes/s/a.gif" in a live pack fails. usage must be the PackUsage value, not the raw
// field.
Status ValidateSlotPaths(std::string_view usage, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const bool screensaver = p.starts_with(kScreensaverPrefix);
    if (usage == "screensaver" && !screensaver) {
      return Fail(Errorf("device path {} must start with {} in a screensaver pack", p, kScreensaverPrefix));
    }
    if (usage != "screensaver" && screensaver) return Fail(Errorf("device path {} is reserved for screensaver packs", p));
  }
  return Ok();
}

bool DrawsAsset(const themespec::Primitive& p) { return p.Type == "gif" || p.Type == "sprite" || p.Type == "image"; }

Status ValidateReferencedAssets(const std::vector<File>& assets, const themespec::Spec& spec) {
  std::set<std::string> have;
  // The spec file is not in this set, so a primitive that names the spec's own device path fails.
  for (const auto& a : assets) have.insert(a.Entry.Path);
  for (size_t i = 0; i < spec.Primitives.size(); ++i) {
    const auto& p = spec.Primitives[i];
    if (!DrawsAsset(p)) continue;
    // An empty AssetPath means the primitive names no single asset. An empty path inside one of
    // the maps below is refused, since no loaded entry has an empty path.
    if (!p.AssetPath.empty() && !have.contains(p.AssetPath)) {
      return Fail(Errorf("primitives[{}] references {}, but manifest assets do not include it", i, p.AssetPath));
    }
    // Pairs each map with the name used in the message, by pointer so that no map is copied. An
    // absent map is skipped.
    for (auto [field, map] : {std::pair{"stateAssets", &p.StateAssets}, {"providerAssets", &p.ProviderAssets}}) {
      if (!*map) continue;
      for (const auto& [key, path] : **map) {
        if (!have.contains(path)) {
          return Fail(Errorf("primitives[{}].{}[{}] references {}, but manifest assets do not include it", i, field,
                             key, path));
        }
      }
    }
  }
  return Ok();
}

// The callback checks no names itself: it relies on being given "manifest.json" or a name that
// went through CleanPackFile.
Result<Pack> LoadFolder(const std::string& folder) {
  return LoadFromReader([folder](const std::string& name) { return ReadFile(filepath::Join({folder, name})); });
}

// Gathers the paths in a set first, so a GIF drawn by several primitives is measured once and the
// first error reported does not depend on primitive order.
Status CheckGifAssets(const Pack& pack, const protocol::DeviceCapabilities& caps) {
  std::set<std::string> paths;  // sorted in byte order
  for (const auto& p : pack.ThemeSpec.Primitives) {
    if (p.Type != "gif") continue;
    if (!p.AssetPath.empty()) paths.insert(p.AssetPath);
    for (const auto* m : {&p.StateAssets, &p.ProviderAssets}) {
      if (!*m) continue;
      for (const auto& [key, path] : **m) paths.insert(path);
    }
  }
  for (const auto& path : paths) {
    const File* file = nullptr;
    for (const auto& a : pack.Assets) {
      if (a.Entry.Path == path) {
        file = &a;
        break;
      }
    }
    // LoadFromReader already refuses such a pack; this covers a Pack put together in another way.
    if (!file) return Fail(Errorf("referenced GIF asset {} is missing", path));
    const auto size = static_cast<int64_t>(file->Data.size());
    // A limit below 1 means there is no limit to apply.
    if (caps.MaxThemeGifBytes >= 1 && size > caps.MaxThemeGifBytes) {
      return Fail(Errorf("GIF asset {} exceeds device limit: size={} limit={}", path, size, caps.MaxThemeGifBytes));
    }
    // Runs even when the device gives no LZW limit, so a malformed GIF fails for every device.
    auto width = MaxGIFLZWCodeWidth(file->Data);
    if (!width) return Fail(Wrapf(width.error(), "GIF asset {} is malformed", path));
    // With a limit of 11, a GIF that reaches 12-bit codes is refused even if a single image in it
    // does so.
    if (caps.MaxThemeGifLzwBits >= 1 && *width > caps.MaxThemeGifLzwBits) {
      return Fail(Errorf("GIF asset {} requires LZW code width {} bits, device supports at most {} bits", path, *width,
                         caps.MaxThemeGifLzwBits));
    }
  }
  return Ok();
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  return crypto::Hex(crypto::Sha256(data));
}

bool IsHTTPURL(std::string_view text) {
  auto u = httpclient::ParseURL(text);
  return u && (u->scheme == "http" || u->scheme == "https");
}

std::string Manifest::PackUsage() const {
  std::string u = TrimSpace(Usage);
  return u.empty() ? "live" : u;
}

Status Manifest::CheckSlot(std::string_view slot) const {
  if (slot != "live" && slot != "screensaver") return Fail(Errorf("unknown install slot {}", Quote(slot)));
  const std::string usage = PackUsage();
  // The usage is trimmed but slot is not, so " live" is an unknown slot.
  if (usage != slot) {
    return Fail(
        Errorf("theme pack {} is a {} pack and cannot be installed into the {} slot", Quote(ID), usage, slot));
  }
  return Ok();
}

// Parses only. The field rules are applied by ValidateManifestFields, which must run before the
// values are relied on.
Result<Manifest> DecodeManifest(std::string_view data) { return record::Unmarshal<Manifest>(data); }

Status ValidateUsage(std::string_view usage) {
  const std::string u = TrimSpace(usage);
  if (u.empty() || u == "live" || u == "screensaver") return Ok();
  return Fail(Errorf("usage {} unsupported (expected {} or {})", Quote(usage), Quote("live"), Quote("screensaver")));
}

// Trims and lower-cases for the comparison only. The manifest keeps its text as written, so later
// users of ID, Name or the capabilities must normalise them again.
Status ValidateManifestFields(const Manifest& m) {
  if (m.Kind != kManifestKind) {
    return Fail(Errorf("manifest kind {} unsupported (expected {})", Quote(m.Kind), Quote(kManifestKind)));
  }
  if (m.Schema != 1) return Fail(Errorf("schemaVersion={} unsupported (expected {})", m.Schema, 1));
  if (!themespec::MatchesThemeID(TrimSpace(m.ID))) return Fail(NewError("id must match [a-z0-9-_]{3,64}"));
  if (TrimSpace(m.Name).empty()) return Fail(NewError("name is required"));
  // An unknown capability already fails the load, before any device is involved.
  for (const auto& c : m.RequiredCapabilities) {
    if (!FindCapability(TrimLower(c))) return Fail(Errorf("required capability {} is unsupported", Quote(c)));
  }
  return ValidateUsage(m.Usage);
}

// Judges the trimmed path but does not hand it back, so a caller that stores the path must trim it
// too, as LoadEntry does.
Status ValidateDevicePath(std::string_view raw) {
  const std::string_view path = TrimSpaceView(raw);
  if (path.empty()) return Fail(NewError("device path is required"));
  // Counts bytes, not characters. "/themes/" takes 8 of the 31, which leaves 23 for the rest.
  if (static_cast<int64_t>(path.size()) > kMaxDevicePathBytes) {
    return Fail(Errorf("device path too long for ESP8266 LittleFS: {} ({}/{})", path, path.size(), kMaxDevicePathBytes));
  }
  if (!path.starts_with("/themes/")) return Fail(Errorf("device path must start with /themes/: {}", path));
  // Two dots are refused anywhere, even inside a name like "a..b". The trailing slash test also
  // rejects a bare "/themes/".
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find("//") != std::string_view::npos || path.ends_with('/') || DevicePathHasDotElement(path)) {
    return Fail(Errorf("unsafe device path: {}", path));
  }
  const std::string_view base = path.substr(path.rfind('/') + 1);
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    // Only these two extensions are held to lower case: "b.Gif" fails, while "b.TMI" passes.
    const std::string_view ext = base.substr(dot);
    const std::string lower = ToLower(ext);
    if (lower != ext && (lower == ".gif" || lower == ".tma")) {
      return Fail(Errorf("device path extension must be lowercase: {}", path));
    }
  }
  return Ok();
}

Result<std::string> CleanPackFile(std::string_view raw) {
  std::string name(raw);
  // Must come before the tests below, so that "..\x" is seen as "../x" and a leading backslash
  // counts as an absolute path.
  std::replace(name.begin(), name.end(), '\\', '/');
  name = TrimSpace(name);
  if (name.empty()) return Fail(NewError("file is required"));
  if (name.starts_with('/')) return Fail(Errorf("file path must be relative: {}", name));
  std::string clean = filepath::Clean(name);
  // Tested after cleaning, because a path can climb out in the middle: "a/../../x" becomes "../x"
  // only then.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Fail(Errorf("unsafe file path: {}", name));
  return clean;
}

// Unlike the manifest's entries, size and digest are both required here, so an empty archive can
// never pass. The hash is computed last, once the cheap checks hold.
Status VerifyPackArchive(std::string_view archive, std::string_view sha256, int64_t size) {
  const auto got = static_cast<int64_t>(archive.size());
  if (size < 1 || size != got) return Fail(Errorf("theme pack byte size mismatch: got={} expected={}", got, size));
  const std::string want = TrimLower(sha256);
  if (!IsHex64(want)) return Fail(NewError("theme pack expected sha256 is invalid"));
  const std::string digest = SHA256Hex(archive);
  if (digest != want) return Fail(Errorf("theme pack sha256 mismatch: got={} expected={}", digest, want));
  return Ok();
}

Result<Pack> LoadFromReader(const PackFileReader& read) {
  auto manifest_bytes = read("manifest.json");
  if (!manifest_bytes) return Fail(Wrap("read manifest.json", manifest_bytes.error()));
  auto manifest = DecodeManifest(*manifest_bytes);
  if (!manifest) return Fail(Wrap("parse manifest.json", manifest.error()));
  if (auto st = ValidateManifestFields(*manifest); !st) return Fail(st.error());
  auto spec_file = LoadEntry(read, manifest->ThemeSpec);
  if (!spec_file) return Fail(Wrap("themeSpec", spec_file.error()));
  auto parsed = themespec::Parse(spec_file->Data);
  if (!parsed) return Fail(parsed.error());
  if (auto st = themespec::Validate(parsed->spec); !st) return Fail(st.error());

  // Starts with the spec's path, so an asset cannot take the same place on the device.
  std::set<std::string> device_paths = {spec_file->Entry.Path};
  // The set sorts its paths; this list keeps manifest order, so the slot check reports the first
  // offending file as listed.
  std::vector<std::string> ordered_paths = {spec_file->Entry.Path};
  std::vector<File> assets;
  for (size_t i = 0; i < manifest->Assets.size(); ++i) {
    auto f = LoadEntry(read, manifest->Assets[i]);
    if (!f) return Fail(Wrapf(f.error(), "assets[{}]", i));
    if (!device_paths.insert(f->Entry.Path).second) {
      return Fail(Errorf("assets[{}]: duplicate device path {}", i, f->Entry.Path));
    }
    ordered_paths.push_back(f->Entry.Path);
    assets.push_back(std::move(*f));
  }
  if (auto st = ValidateSlotPaths(manifest->PackUsage(), ordered_paths); !st) return Fail(st.error());
  if (auto st = ValidateReferencedAssets(assets, parsed->spec); !st) return Fail(st.error());
  std::vector<SpriteAsset> sprites;
  // These are views into assets, so assets must not be moved or changed until the sprite check is
  // done.
  for (const auto& a : assets) sprites.push_back({a.Entry.Path, a.Data});
  if (auto st = ValidateSpriteAssets(sprites, parsed->spec); !st) return Fail(st.error());

  Pack pack;
  pack.manifest = std::move(*manifest);
  pack.ThemeSpec = std::move(parsed->spec);
  // Copied before the next line moves spec_file away; swapping the two would store an empty or
  // unspecified text.
  pack.ThemeSpecRaw = spec_file->Data;
  pack.ThemeSpecFile = std::move(*spec_file);
  pack.Assets = std::move(assets);
  return pack;
}

Result<Pack> LoadZipBytesVerified(std::string_view archive, std::string_view sha256, int64_t size) {
  // Nothing in the archive is parsed until its size and digest match.
  if (auto st = VerifyPackArchive(archive, sha256, size); !st) return Fail(st.error());
  return LoadZipBytes("memory", archive);
}

Result<Pack> LoadVerified(std::string_view raw_location, std::string_view sha256, int64_t size,
                          const AddressPolicy& policy) {
  const std::string location = TrimSpace(raw_location);
  if (location.empty()) return Fail(NewError("missing theme pack path"));
  // URLs are sorted out before stat, which would only report them as missing files.
  if (IsHTTPURL(location)) {
    if (TrimSpaceView(sha256).empty() || size < 1) {
      return Fail(NewError("remote theme pack requires catalog sha256 and byte size"));
    }
    return LoadRemoteZip(location, sha256, size, policy);
  }
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) return Fail(PathError("stat", location, errno));
  // A folder has no archive bytes to hash, so sha256 and size are not used for it.
  if (S_ISDIR(st.st_mode)) return LoadFolder(location);
  // Only when both are absent is the file loaded without a comparison. Giving just one leads to
  // VerifyPackArchive, which fails: a digest without a size is a size mismatch.
  if (TrimSpaceView(sha256).empty() && size <= 0) return LoadZip(location);
  auto bytes = ReadFile(location);
  if (!bytes) return Fail(bytes.error());
  if (auto v = VerifyPackArchive(*bytes, sha256, size); !v) return Fail(v.error());
  // Unpacks the same buffer that was verified, not a second read of the file, which could have
  // changed in between.
  return LoadZipBytes(location, *bytes);
}

Status ValidateAgainstCapabilities(const Pack* pack, const protocol::DeviceCapabilities& caps) {
  if (pack == nullptr) return Fail(NewError("theme pack is nil"));
  // The size limit is applied to the spec's raw bytes, since those are what the device receives.
  if (auto st = themespec::ValidateAgainstCapabilities(pack->ThemeSpec, caps, pack->ThemeSpecRaw,
                                                       protocol::StoredThemeSpecBytesLimit(caps));
      !st) {
    return st;
  }
  for (const auto& raw : pack->manifest.RequiredCapabilities) {
    const std::string name = TrimLower(raw);
    const CapabilityFlag* c = FindCapability(name);
    if (!c) return Fail(Errorf("theme pack requires unsupported capability {}", Quote(raw)));
    // Reads the flag through the table's member pointer: "color-stops-v1" tests
    // caps.SupportsColorStopsV1.
    if (!(caps.*c->flag)) return Fail(Errorf("device does not advertise required capability {}", name));
  }
  return CheckGifAssets(*pack, caps);
}

}  // namespace glowdeck::themepack
