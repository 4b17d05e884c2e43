// The request and answer records of the local API core, each declared once
// with its field list (base/record.hpp). Other subsystems declare their own
// records beside their handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "devicemgmt/records.hpp"

namespace glowdeck::companionapi {

// Device records are device management's; the core answers them as they are.
using devicemgmt::DeviceHealth;
using devicemgmt::DeviceInfo;
using devicemgmt::DeviceSearchEntry;
using devicemgmt::DisplayStreamInfo;

// The error of an error answer. Device management adds the optional device
// the error is about.
struct APIError {
  std::string Code;
  std::string Message;
  std::string NextAction;
  std::optional<DeviceSearchEntry> Device;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("code", &APIError::Code), F("message", &APIError::Message),
                      F("nextAction", &APIError::NextAction), F("device", &APIError::Device, kOmitEmpty)};
  }
};

// The body of every error answer.
struct ErrorResponse {
  bool OK = false;
  APIError Error;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &ErrorResponse::OK), F("error", &ErrorResponse::Error)};
  }
};

// {"ok":true}.
struct OKResponse {
  bool OK = true;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &OKResponse::OK)};
  }
};

// Body of POST /v1/runtime-health/update-hold; absent or {} claims.
struct UpdateHoldRequest {
  bool Release = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("release", &UpdateHoldRequest::Release)};
  }
};

struct CompanionAppInfo {
  std::string Version;
  std::string Build;
  std::string Path;
  std::string InstallationMode;
  bool InstalledInApplications = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("version", &CompanionAppInfo::Version, kOmitEmpty),
                      F("build", &CompanionAppInfo::Build, kOmitEmpty), F("path", &CompanionAppInfo::Path, kOmitEmpty),
                      F("installationMode", &CompanionAppInfo::InstallationMode),
                      F("installedInApplications", &CompanionAppInfo::InstalledInApplications)};
  }
};

struct CompanionRuntimeInfo {
  std::string Version;
  std::string Commit;
  std::string BuiltAt;
  std::string Executable;
  int64_t PID = 0;
  std::string ListenerOwner;
  std::string OS;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("version", &CompanionRuntimeInfo::Version),
                      F("commit", &CompanionRuntimeInfo::Commit, kOmitEmpty),
                      F("builtAt", &CompanionRuntimeInfo::BuiltAt, kOmitEmpty),
                      F("executable", &CompanionRuntimeInfo::Executable, kOmitEmpty),
                      F("pid", &CompanionRuntimeInfo::PID),
                      F("listenerOwner", &CompanionRuntimeInfo::ListenerOwner, kOmitEmpty),
                      F("os", &CompanionRuntimeInfo::OS)};
  }
};

struct CompanionReleaseInfo {
  std::string CheckedAt;
  std::string Status;  // "available", "check_failed", "disabled"
  std::string Release;
  std::string LatestVersion;
  std::string InstalledVersion;
  bool UpdateAvailable = false;
  std::string Message;

  bool operator==(const CompanionReleaseInfo&) const = default;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("checkedAt", &CompanionReleaseInfo::CheckedAt),
                      F("status", &CompanionReleaseInfo::Status),
                      F("release", &CompanionReleaseInfo::Release, kOmitEmpty),
                      F("latestVersion", &CompanionReleaseInfo::LatestVersion, kOmitEmpty),
                      F("installedVersion", &CompanionReleaseInfo::InstalledVersion, kOmitEmpty),
                      F("updateAvailable", &CompanionReleaseInfo::UpdateAvailable),
                      F("message", &CompanionReleaseInfo::Message)};
  }
};

struct CompanionFeatures {
  bool ThemeInstallEnabled = false;
  bool MacAppSelfUpdateEnabled = false;
  bool ProviderSignInEnabled = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("themeInstallEnabled", &CompanionFeatures::ThemeInstallEnabled),
                      F("macAppSelfUpdateEnabled", &CompanionFeatures::MacAppSelfUpdateEnabled),
                      F("providerSignInEnabled", &CompanionFeatures::ProviderSignInEnabled)};
  }
};

// The companion block of the status answer and the diagnostics report.
struct Companion {
  std::string Status;
  std::string Version;
  std::string InstallationMode;
  CompanionAppInfo App;
  CompanionRuntimeInfo Runtime;
  CompanionReleaseInfo Update;
  CompanionFeatures Features;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("status", &Companion::Status),
                      F("version", &Companion::Version),
                      F("installationMode", &Companion::InstallationMode),
                      F("app", &Companion::App),
                      F("runtime", &Companion::Runtime),
                      F("update", &Companion::Update),
                      F("features", &Companion::Features)};
  }
};

// The companion block of the runtime health answer.
struct RuntimeHealthCompanion {
  std::string Version;
  CompanionAppInfo App;
  CompanionRuntimeInfo Runtime;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("version", &RuntimeHealthCompanion::Version), F("app", &RuntimeHealthCompanion::App),
                      F("runtime", &RuntimeHealthCompanion::Runtime)};
  }
};

struct RuntimeHealthResponse {
  bool OK = true;
  bool DisplayWriter = false;
  bool UpdateInProgress = false;
  uint64_t UpdateHoldRefusals = 0;
  RuntimeHealthCompanion Companion;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &RuntimeHealthResponse::OK), F("displayWriter", &RuntimeHealthResponse::DisplayWriter),
                      F("updateInProgress", &RuntimeHealthResponse::UpdateInProgress),
                      F("updateHoldRefusals", &RuntimeHealthResponse::UpdateHoldRefusals),
                      F("companion", &RuntimeHealthResponse::Companion)};
  }
};

// The code host's latest-release answer; only the tag is read.
struct GithubRelease {
  std::string TagName;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("tag_name", &GithubRelease::TagName)};
  }
};

// One setup event; Subject takes part in folding but is never written.
struct SetupEvent {
  int64_t Seq = 0;
  std::string At;
  std::string Stage;
  std::string Status;
  std::string Message;
  std::string Code;
  std::string NextAction;
  int64_t Count = 0;
  std::string Subject;  // not written; takes part in folding

  bool operator==(const SetupEvent&) const = default;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("seq", &SetupEvent::Seq),
                      F("at", &SetupEvent::At),
                      F("stage", &SetupEvent::Stage),
                      F("status", &SetupEvent::Status),
                      F("message", &SetupEvent::Message),
                      F("code", &SetupEvent::Code, kOmitEmpty),
                      F("nextAction", &SetupEvent::NextAction, kOmitEmpty),
                      F("count", &SetupEvent::Count, kOmitEmpty)};
  }
};

// One setup session: setup-log.json and the body of GET /v1/setup/events.
struct SetupLog {
  bool OK = false;
  std::string SessionID;
  std::string StartedAt;
  std::vector<SetupEvent> Events;
  bool Truncated = false;
  int64_t Dropped = 0;

  bool operator==(const SetupLog&) const = default;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{
        F("ok", &SetupLog::OK),         F("sessionId", &SetupLog::SessionID), F("startedAt", &SetupLog::StartedAt),
        F("events", &SetupLog::Events), F("truncated", &SetupLog::Truncated), F("dropped", &SetupLog::Dropped)};
  }
};

// Compact JSON of a record, keys in declaration order.
template <record::Record T>
std::string EncodeRecord(const T& value) {
  JsonWriter w;
  record::Write(w, value);
  return w.text();
}

// Merges a JSON value into a record: member names exact else without regard
// to case, unknown members ignored; false on a non-object or a value of the
// wrong type.
template <record::Record T>
bool DecodeRecord(const Json& j, T& out) {
  return record::Read(j, out).has_value();
}

// {"ok":true,"device":...}: the answer of a device action.
struct DeviceActionResponse {
  bool OK = true;
  DeviceInfo Device;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &DeviceActionResponse::OK), F("device", &DeviceActionResponse::Device)};
  }
};

// The answer of a connection choice or of WiFi details sent over the cable:
// the mode asked for, how far it got, and the device when there is one.
struct ConnectionModeResponse {
  bool OK = true;
  std::string ConnectionMode;
  std::string Status;
  std::optional<DeviceInfo> Device;

  static constexpr auto JsonFields() {
    using namespace record;
    using R = ConnectionModeResponse;
    return std::tuple{F("ok", &R::OK), F("connectionMode", &R::ConnectionMode), F("status", &R::Status),
                      F("device", &R::Device, kOmitEmpty)};
  }
};

// Whether the user still has to choose which providers the display shows.
struct SetupProgress {
  bool ProviderSelectionRequired = false;
  bool ProviderSelectionComplete = false;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("providerSelectionRequired", &SetupProgress::ProviderSelectionRequired),
                      F("providerSelectionComplete", &SetupProgress::ProviderSelectionComplete)};
  }
};

// GET /v1/status. Records owned by other modules (provider setup, jobs, the
// host-load report) come as the JSON their owners write.
struct StatusResponse {
  bool OK = true;
  Companion CompanionBlock;
  DeviceInfo Device;
  std::string ConnectionMode;
  bool ConnectionModeChoiceRequired = false;
  RawJson ProviderSetup;
  SetupProgress Setup;
  RawJson ThemeInstall;
  RawJson FirmwareUpdate;
  RawJson SystemBusy;

  static constexpr auto JsonFields() {
    using namespace record;
    using S = StatusResponse;
    return std::tuple{F("ok", &S::OK),
                      F("companion", &S::CompanionBlock),
                      F("device", &S::Device),
                      F("connectionMode", &S::ConnectionMode, kOmitEmpty),
                      F("connectionModeChoiceRequired", &S::ConnectionModeChoiceRequired),
                      F("providerSetup", &S::ProviderSetup),
                      F("setup", &S::Setup),
                      F("themeInstall", &S::ThemeInstall, kOmitEmpty),
                      F("firmwareUpdate", &S::FirmwareUpdate, kOmitEmpty),
                      F("systemBusy", &S::SystemBusy, kOmitEmpty)};
  }
};

}  // namespace glowdeck::companionapi
