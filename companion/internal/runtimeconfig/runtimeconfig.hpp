// The user's device binding and display choices, kept in config.json in the
// runtime root. This module owns the record, its normalisation rules, the
// atomic owner-only file writes, the per-path lock for read-modify-write
// cycles inside one process, and the device-selection journal.
//
// Pairing tokens are secrets: on disk each one is sealed by the per-user
// data protector; in memory, and for every caller, the fields hold the plain
// token. A token that no longer opens (tampered, another user's key) loads as
// absent, so the user pairs again; a plain token from an older file loads
// and is sealed by the next Save. A failing protector fails the Save: tokens
// never fall back to clear text.
//
// Every file operation takes `home`, the folder standing in for the user's
// home (the real one in production); it is trimmed, and a blank home is an
// error. The record has no lock of its own: each holder works on a copy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dataprotect/dataprotect.hpp"

namespace glowdeck::runtimeconfig {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kDeviceSelectionJournalName = "device-selection-pending.json";

// Backups of config.json that may lie beside it; RestrictPermissions tightens
// them and device management reads device targets from them.
inline constexpr std::array<std::string_view, 3> ConfigBackupFilePatterns = {
    "config.before-*.json", "config.backup-*.json", "config.json.backup-*"};

struct KnownDevice {
  std::string DeviceID;  // matched without regard to case
  std::string Target;
  std::string DeviceToken;  // secret

  friend bool operator==(const KnownDevice&, const KnownDevice&) = default;

  static constexpr std::string_view kJsonTypeName = "KnownDevice";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("deviceId", &KnownDevice::DeviceID), F("target", &KnownDevice::Target),
                      F("deviceToken", &KnownDevice::DeviceToken, kOmitEmpty)};
  }
};

struct ProviderDisplayConfig {
  std::string Mode;  // checked by the provider preferences, not here
  std::vector<std::string> ProviderIDs;

  // Mode and ids trimmed and lower-cased; empty and repeated ids dropped
  // (the first stays), order kept.
  void Normalize();

  friend bool operator==(const ProviderDisplayConfig&, const ProviderDisplayConfig&) = default;

  static constexpr std::string_view kJsonTypeName = "ProviderDisplayConfig";
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("mode", &ProviderDisplayConfig::Mode),
                      F("providerIds", &ProviderDisplayConfig::ProviderIDs)};
  }
};

struct Config {
  int64_t WiFiTransitionStartedAt = 0;  // Unix seconds; kept only while a WiFi transition is pending
  std::string Theme;                    // built-in theme id or ""
  std::string ConnectionMode;           // "wifi", "cable" or "" (no choice made)
  std::string DeviceTarget;             // WiFi address of the active device
  std::string DeviceToken;              // pairing token of the active device (secret)
  std::string DeviceID;
  std::vector<std::string> DeviceTransports;  // lower-case channel names
  std::vector<KnownDevice> KnownDevices;
  bool CableAutoBindDisabled = false;
  bool ConnectionModeChoiceRequired = false;
  std::string LegacyWiFiDeviceID;
  std::optional<ProviderDisplayConfig> ProviderDisplay;
  std::optional<bool> ProviderSelectionSetupComplete;  // written whenever present
  int64_t DisplayRotateSeconds = 0;                    // 0, 30, 60 or 300

  void Normalize();

  // No mode chosen, cable auto-bind disabled, no choice required, and a
  // device id: the switch to WiFi has begun and not finished.
  bool WiFiTransitionPending() const;

  // The first known device whose id equals the trimmed id without regard to
  // case; nullopt for a blank id or no match.
  std::optional<KnownDevice> LookupKnownDevice(std::string_view device_id) const;

  // Makes a device the active one; a first pairing marks provider selection
  // as still to do.
  void SetActiveDevice(std::string_view device_id, std::string_view target, std::string_view token);
  // Forgets the active device (remembering it) and asks the user to choose
  // again; during a WiFi transition the remembered target is dropped.
  void ResetDeviceBinding();
  // Records a known device: merged into an entry with the same id (blank
  // target or token keep the stored ones), else appended. Blank ids are
  // ignored.
  void RememberDevice(std::string_view device_id, std::string_view target, std::string_view token);

  // A device id, or both a target and a token.
  bool HasPairedDevice() const;
  // The flag when present; else whether a device is paired (records from
  // before the flag existed count as set up).
  bool ProviderSelectionSetupIsComplete() const;
  void SetProviderSelectionSetupComplete(bool complete);
  // No provider display and no setup flag, but a paired device: the display
  // choice counts as already made.
  bool ProviderDisplayPredatesSetup() const;

  friend bool operator==(const Config&, const Config&) = default;

  // The file form; every member is left out when empty.
  static constexpr std::string_view kJsonTypeName = "Config";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("wifiTransitionStartedAt", &Config::WiFiTransitionStartedAt, kOmitEmpty),
                      F("theme", &Config::Theme, kOmitEmpty),
                      F("connectionMode", &Config::ConnectionMode, kOmitEmpty),
                      F("deviceTarget", &Config::DeviceTarget, kOmitEmpty),
                      F("deviceToken", &Config::DeviceToken, kOmitEmpty),
                      F("deviceId", &Config::DeviceID, kOmitEmpty),
                      F("deviceTransports", &Config::DeviceTransports, kOmitEmpty),
                      F("knownDevices", &Config::KnownDevices, kOmitEmpty),
                      F("cableAutoBindDisabled", &Config::CableAutoBindDisabled, kOmitEmpty),
                      F("connectionModeChoiceRequired", &Config::ConnectionModeChoiceRequired, kOmitEmpty),
                      F("legacyWifiDeviceId", &Config::LegacyWiFiDeviceID, kOmitEmpty),
                      F("providerDisplay", &Config::ProviderDisplay, kOmitEmpty),
                      F("providerSelectionSetupComplete", &Config::ProviderSelectionSetupComplete, kOmitEmpty),
                      F("displayRotateSeconds", &Config::DisplayRotateSeconds, kOmitEmpty)};
  }
};

// "wifi" or "cable" after trimming and lower-casing; "" for anything else.
[[nodiscard]] std::string NormalizeConnectionMode(std::string_view mode);
// The built-in theme id, or "" for an unknown one.
[[nodiscard]] std::string NormalizeTheme(std::string_view theme);
// True for values meaning "no fixed theme": "", "off", "auto", "none", "default".
[[nodiscard]] bool ClearThemeValue(std::string_view theme);
// "usb" while a WiFi transition is pending; else by connection mode; with
// no mode, "wifi" when a device target is known, else "usb".
[[nodiscard]] std::string ActiveTransport(const Config& config);

// config.json and the journal for home ("" when the runtime root cannot be
// found). Blank home means the real home here, as for the runtime root.
[[nodiscard]] std::string ConfigPath(std::string_view home);
[[nodiscard]] std::string DeviceSelectionJournalPath(std::string_view home);

// A stamp of config.json and the key file that opens its tokens, taken
// without reading either: it changes whenever one is written or replaced.
// "" when it cannot be told (treat the file as changed).
[[nodiscard]] std::string ConfigFileStamp(std::string_view home);

// Reads and normalises config.json; a missing or zero-byte file is an empty
// record. protector defaults to the per-user one of home.
[[nodiscard]] Result<Config> Load(std::string_view home, const dataprotect::DataProtector* protector = nullptr);
// Load for a reader that comes back again and again (the display worker, at
// every turn): config.json is read each time, but its sealed tokens are
// opened again only when the file's bytes or the key file changed since the
// last load; until then that load's record comes back, without a look at
// the key. Safe from any thread.
class CachedLoader {
 public:
  // protector stands in for the per-user one of each home; key_path is then
  // its key file, watched for changes.
  explicit CachedLoader(const dataprotect::DataProtector* protector = nullptr, std::string key_path = {});
  CachedLoader(const CachedLoader&) = delete;
  CachedLoader& operator=(const CachedLoader&) = delete;

  // As Load(home, protector).
  [[nodiscard]] Result<Config> Load(std::string_view home);

 private:
  struct Last {
    std::string home;
    std::string text;
    std::string key_stamp;
    Config config;
  };
  const dataprotect::DataProtector* protector_;
  std::string key_path_;
  std::mutex mu_;
  std::optional<Last> last_;  // guarded by mu_
};

// Normalises a copy and replaces config.json atomically (owner-only, fsynced
// temporary file renamed over it); on failure the old file is unchanged.
[[nodiscard]] Status Save(std::string_view home, const Config& config,
                          const dataprotect::DataProtector* protector = nullptr);

// Runs fn while holding this process's lock of home's config path (one
// mutex per path, never freed) and returns fn's result. Not re-entrant. An
// empty fn runs nothing.
[[nodiscard]] Status WithConfigLock(std::string_view home, const std::function<Status()>& fn);

// Tightens the runtime root (0700) and config.json, the journal and backups
// (0600); once per process and root, retried after a failure.
[[nodiscard]] Status RestrictPermissions(std::string_view home);

// Applies a journal left in the runtime root: saves it as config.json and
// deletes it. false when there is none.
[[nodiscard]] Result<bool> RecoverPendingDeviceSelection(std::string_view home,
                                                         const dataprotect::DataProtector* protector = nullptr);
// Deletes the journal; a missing one is fine.
[[nodiscard]] Status CommitDeviceSelection(std::string_view home);

// The file form: two-space indented JSON with a final line feed, empty
// values left out, tokens sealed through protector.
[[nodiscard]] Result<std::string> Encode(const Config& config, const dataprotect::DataProtector& protector);
// Parses the file form; sealed tokens that do not open become "". Not
// normalised.
[[nodiscard]] Result<Config> Decode(std::string_view text, const dataprotect::DataProtector& protector);

}  // namespace glowdeck::runtimeconfig
