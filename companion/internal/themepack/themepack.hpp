// Theme packs: one theme carried to the display as a manifest
// ("manifest.json"), a theme spec and the asset files it draws. Packs arrive
// as ZIP archives (in memory, on disk, over public HTTPS) or as a plain
// folder. Loading reads within hard bounds (archive size, entry count,
// declared and actual entry sizes), checks every digest and size the
// manifest gives, the device path and pack name of every file, the spec and
// the text sprites, and returns a Pack that is never changed afterwards.
//
// No state is kept between calls; every function may run in several tasks
// at once, and a loaded Pack may be read by any number of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"
#include "themespec/spec.hpp"
#include "themepack/remote.hpp"

namespace glowdeck::themepack {

// A theme feature a manifest may require, by its capability name, and the
// hello flag that advertises it. "theme-spec-v1" is not one of them (the
// spec checks require it on their own); a firmware update can bring each.
struct CapabilityFlag {
  std::string_view name;
  bool protocol::DeviceCapabilities::*flag;
};
inline constexpr CapabilityFlag kThemeCapabilities[] = {
    {"usage-slots-v1", &protocol::DeviceCapabilities::SupportsUsageSlotsV1},
    {"usage-windows-v1", &protocol::DeviceCapabilities::SupportsUsageWindowsV1},
    {"provider-slots-v1", &protocol::DeviceCapabilities::SupportsProviderSlotsV1},
    {"provider-assets-v1", &protocol::DeviceCapabilities::SupportsProviderAssetsV1},
    {"color-stops-v1", &protocol::DeviceCapabilities::SupportsColorStopsV1},
    {"text-valign-v1", &protocol::DeviceCapabilities::SupportsTextValignV1},
    {"progress-arc-v1", &protocol::DeviceCapabilities::SupportsProgressArcV1},
};

inline constexpr int64_t kMaxArchiveBytes = 32 << 20;
inline constexpr int64_t kMaxArchiveEntries = 256;
inline constexpr int64_t kMaxDevicePathBytes = 31;  // the board's LittleFS name limit
inline constexpr std::string_view kScreensaverPrefix = "/themes/s/";
inline constexpr std::string_view kManifestKind = "glowdeck-theme-pack";

struct FileEntry {
  std::string Path;         // "path": where the device stores it
  std::string File;         // "file": relative name inside the pack
  int64_t Bytes = 0;        // "bytes": expected size; <= 0 is not checked
  std::string SHA256;       // "sha256": expected digest; empty is not checked
  std::string ContentType;  // "contentType": carried for the upload

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("path", &FileEntry::Path), F("file", &FileEntry::File), F("bytes", &FileEntry::Bytes),
                      F("sha256", &FileEntry::SHA256), F("contentType", &FileEntry::ContentType)};
  }
};

struct Manifest {
  std::string Kind;         // "kind"
  int64_t Schema = 0;       // "schemaVersion"
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Version;      // "version", carried
  std::string MinFirmware;  // "minFirmware", carried
  std::string Usage;        // "usage": "", "live" or "screensaver"
  std::vector<std::string> RequiredCapabilities;  // "requiredCapabilities"
  FileEntry ThemeSpec;                            // "themeSpec"
  std::vector<FileEntry> Assets;                  // "assets"

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("kind", &Manifest::Kind),
                      F("schemaVersion", &Manifest::Schema),
                      F("id", &Manifest::ID),
                      F("name", &Manifest::Name),
                      F("version", &Manifest::Version),
                      F("minFirmware", &Manifest::MinFirmware),
                      F("usage", &Manifest::Usage),
                      F("requiredCapabilities", &Manifest::RequiredCapabilities),
                      F("themeSpec", &Manifest::ThemeSpec),
                      F("assets", &Manifest::Assets)};
  }

  // The trimmed usage, "live" when empty.
  [[nodiscard]] std::string PackUsage() const;
  // slot must be exactly "live" or "screensaver" and equal the usage.
  [[nodiscard]] Status CheckSlot(std::string_view slot) const;
};

// One loaded file: the entry as loaded (path trimmed, file cleaned, digest
// lower-cased) and its bytes.
struct File {
  FileEntry Entry;
  std::string Data;
};

struct Pack {
  Manifest manifest;  // as decoded
  themespec::Spec ThemeSpec;
  std::string ThemeSpecRaw;  // the spec file's bytes exactly; what goes to the device
  File ThemeSpecFile;
  std::vector<File> Assets;  // manifest order
};

// Reads one pack file by its cleaned name.
using PackFileReader = std::function<Result<std::string>(const std::string& name)>;

// Location: a ZIP file, a folder, or an http(s) URL (which needs both the
// digest and the size, and must be a public https location).
// policy: which addresses a download may reach (tests pass a loopback one).
[[nodiscard]] Result<Pack> LoadVerified(std::string_view location, std::string_view sha256, int64_t size,
                                        const AddressPolicy& policy = DefaultAddressPolicy());
[[nodiscard]] Result<Pack> LoadZipBytesVerified(std::string_view archive, std::string_view sha256, int64_t size);
// name is used in messages ("memory" for in-memory callers).
[[nodiscard]] Result<Pack> LoadZipBytes(std::string_view name, std::string_view archive);
[[nodiscard]] Result<Pack> LoadZip(const std::string& path);
[[nodiscard]] Result<Pack> LoadRemoteZip(const std::string& url, std::string_view sha256, int64_t size,
                                         const AddressPolicy& policy = DefaultAddressPolicy());
// Downloads with the given client (the URL is not checked here).
[[nodiscard]] Result<Pack> LoadRemoteZipWithClient(const httpclient::Client& client, const std::string& url,
                                                   std::string_view sha256, int64_t size);
[[nodiscard]] Result<Pack> LoadFromReader(const PackFileReader& read);

[[nodiscard]] Status VerifyPackArchive(std::string_view archive, std::string_view sha256, int64_t size);
[[nodiscard]] Status ValidateManifestFields(const Manifest& m);
[[nodiscard]] Status ValidateUsage(std::string_view usage);
[[nodiscard]] Status ValidateDevicePath(std::string_view path);
[[nodiscard]] Result<std::string> CleanPackFile(std::string_view name);
[[nodiscard]] Result<Manifest> DecodeManifest(std::string_view data);

// What the device advertises against the pack: the spec's capability
// checks, the manifest's required capabilities and every GIF the spec draws.
// A null pack fails with "theme pack is nil".
[[nodiscard]] Status ValidateAgainstCapabilities(const Pack* pack, const protocol::DeviceCapabilities& caps);

// True for text that parses as an http or https URL (any letter case).
[[nodiscard]] bool IsHTTPURL(std::string_view text);

// Lower-case hex SHA-256.
[[nodiscard]] std::string SHA256Hex(std::string_view data);

}  // namespace glowdeck::themepack
