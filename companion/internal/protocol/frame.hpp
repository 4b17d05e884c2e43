// The display frame: the one JSON line that tells the device what to show.
// Every producer sends frames through Normalize (directly or via MarshalLine),
// so its rules are the device's contract: bounded texts, clamped percentages,
// one window list per protocol version, only valid clock schedules and theme
// specs. All functions are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace glowdeck::protocol {

inline constexpr int64_t kMaxProviderBytes = 32;
inline constexpr int64_t kMaxLabelBytes = 24;
inline constexpr int64_t kMaxWindowIDBytes = 32;
inline constexpr int64_t kMaxWindowLabelBytes = 24;
inline constexpr int64_t kMaxActivityBytes = 31;
// Reset countdowns older than this are no longer shown.
inline constexpr int64_t kResetTrustSecs = 18000;

// One usage bar. All four keys are always written.
struct UsageWindow {
  std::string ID;     // "id", lower-case, at most 32 bytes
  std::string Label;  // "label", at most 24 bytes
  int64_t Percent = 0;   // "percent", 0..100
  int64_t ResetSec = 0;  // "resetSecs", >= 0

  bool operator==(const UsageWindow&) const = default;

  static constexpr std::string_view kJsonTypeName = "UsageWindow";
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("id", &UsageWindow::ID), F("label", &UsageWindow::Label),
                      F("percent", &UsageWindow::Percent), F("resetSecs", &UsageWindow::ResetSec)};
  }
};

// UTC offsets (minutes east) and the next two offset changes (Unix seconds).
struct ClockSchedule {
  int64_t CurrentOffsetMinutes = 0;      // "currentOffsetMinutes", always written
  int64_t TransitionEpoch = 0;           // "transitionEpoch", omitted when 0
  int64_t OffsetMinutes = 0;             // "offsetMinutes", always written
  int64_t FollowingTransitionEpoch = 0;  // "followingTransitionEpoch", omitted when 0
  int64_t FollowingOffsetMinutes = 0;    // "followingOffsetMinutes", omitted when 0

  bool operator==(const ClockSchedule&) const = default;

  static constexpr std::string_view kJsonTypeName = "ClockSchedule";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using C = ClockSchedule;
    return std::tuple{F("currentOffsetMinutes", &C::CurrentOffsetMinutes),
                      F("transitionEpoch", &C::TransitionEpoch, kOmitEmpty),
                      F("offsetMinutes", &C::OffsetMinutes),
                      F("followingTransitionEpoch", &C::FollowingTransitionEpoch, kOmitEmpty),
                      F("followingOffsetMinutes", &C::FollowingOffsetMinutes, kOmitEmpty)};
  }
};

// Firmware update notice; "available" is always written, the strings only
// when not empty.
struct UpdateState {
  bool Available = false;
  std::string LatestVersion;  // "latestVersion"
  std::string Status;         // "status"
  std::string LastError;      // "lastError"
  std::string Severity;       // "severity"
  std::string Message;        // "message"
  std::string FirmwareURL;    // "firmwareUrl"
  std::string FilesystemURL;  // "filesystemUrl"
  std::string SHA256;         // "sha256"

  bool operator==(const UpdateState&) const = default;

  static constexpr std::string_view kJsonTypeName = "UpdateState";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using U = UpdateState;
    return std::tuple{F("available", &U::Available),
                      F("latestVersion", &U::LatestVersion, kOmitEmpty),
                      F("status", &U::Status, kOmitEmpty),
                      F("lastError", &U::LastError, kOmitEmpty),
                      F("severity", &U::Severity, kOmitEmpty),
                      F("message", &U::Message, kOmitEmpty),
                      F("firmwareUrl", &U::FirmwareURL, kOmitEmpty),
                      F("filesystemUrl", &U::FilesystemURL, kOmitEmpty),
                      F("sha256", &U::SHA256, kOmitEmpty)};
  }
};

// Fields in JSON key order. Every key but "v" is left out when empty.
struct Frame {
  int64_t V = 0;                  // "v": 1 or 2, always written
  std::string Provider;           // "provider", at most 32 bytes
  std::string Label;              // "label", at most 24 bytes
  int64_t Session = 0;            // "session", 0..100
  int64_t Weekly = 0;             // "weekly", 0..100
  int64_t ResetSec = 0;           // "resetSecs", >= 0
  int64_t ResetAgeSec = 0;        // "resetAgeSecs"
  int64_t ResetTrustSec = 0;      // "resetTrustSecs"
  std::string ResetSource;        // "resetSource", see ResetSourceKey
  std::string ResetTrust;         // "resetTrust": "live", "offline" or "stale"
  bool UsageUnavailable = false;  // "usageUnavailable"
  bool SessionUnavailable = false;  // "sessionUnavailable"
  bool WeeklyUnavailable = false;   // "weeklyUnavailable"
  std::string UsageMode;            // "usageMode": "used" or "remaining"
  std::vector<UsageWindow> UsageWindows;   // "usageWindows" (version 2)
  std::vector<UsageWindow> UsageSlots;     // "usageSlots" (version 1, at most two)
  std::vector<UsageWindow> ProviderSlots;  // "providerSlots" (version 2, at most two)
  std::string Time;                        // "time"
  std::string Date;                        // "date"
  std::optional<ClockSchedule> NextClockTransition;  // "clockSchedule"
  int64_t SessionTokens = 0;       // "sessionTokens", >= 0
  int64_t WeekTokens = 0;          // "weekTokens", >= 0
  int64_t TotalTokens = 0;         // "totalTokens", >= 0
  bool TokenTotalsKnown = false;   // "tokenTotalsKnown"
  std::string Activity;            // "activity", at most 31 bytes of [a-z0-9_-]
  int64_t ActivityTTLSec = 0;      // "activityTtlSecs"
  std::string Theme;               // "theme", a built-in theme id
  // "themeSpec": raw JSON text embedded as JSON (compacted); "" = absent.
  // The text "null" together with ConfirmClearThemeSpec clears the device's spec.
  std::string ThemeSpec;
  bool ConfirmClearThemeSpec = false;  // "confirmClearThemeSpec"
  std::optional<UpdateState> Update;   // "update"
  std::string Error;                   // "error"

  bool operator==(const Frame&) const = default;

  static constexpr std::string_view kJsonTypeName = "Frame";
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty, record::kRaw;
    return std::tuple{F("v", &Frame::V),
                      F("provider", &Frame::Provider, kOmitEmpty),
                      F("label", &Frame::Label, kOmitEmpty),
                      F("session", &Frame::Session, kOmitEmpty),
                      F("weekly", &Frame::Weekly, kOmitEmpty),
                      F("resetSecs", &Frame::ResetSec, kOmitEmpty),
                      F("resetAgeSecs", &Frame::ResetAgeSec, kOmitEmpty),
                      F("resetTrustSecs", &Frame::ResetTrustSec, kOmitEmpty),
                      F("resetSource", &Frame::ResetSource, kOmitEmpty),
                      F("resetTrust", &Frame::ResetTrust, kOmitEmpty),
                      F("usageUnavailable", &Frame::UsageUnavailable, kOmitEmpty),
                      F("sessionUnavailable", &Frame::SessionUnavailable, kOmitEmpty),
                      F("weeklyUnavailable", &Frame::WeeklyUnavailable, kOmitEmpty),
                      F("usageMode", &Frame::UsageMode, kOmitEmpty),
                      F("usageWindows", &Frame::UsageWindows, kOmitEmpty),
                      F("usageSlots", &Frame::UsageSlots, kOmitEmpty),
                      F("providerSlots", &Frame::ProviderSlots, kOmitEmpty),
                      F("time", &Frame::Time, kOmitEmpty),
                      F("date", &Frame::Date, kOmitEmpty),
                      F("clockSchedule", &Frame::NextClockTransition, kOmitEmpty),
                      F("sessionTokens", &Frame::SessionTokens, kOmitEmpty),
                      F("weekTokens", &Frame::WeekTokens, kOmitEmpty),
                      F("totalTokens", &Frame::TotalTokens, kOmitEmpty),
                      F("tokenTotalsKnown", &Frame::TokenTotalsKnown, kOmitEmpty),
                      F("activity", &Frame::Activity, kOmitEmpty),
                      F("activityTtlSecs", &Frame::ActivityTTLSec, kOmitEmpty),
                      F("theme", &Frame::Theme, kOmitEmpty),
                      F("themeSpec", &Frame::ThemeSpec, kRaw | kOmitEmpty),
                      F("confirmClearThemeSpec", &Frame::ConfirmClearThemeSpec, kOmitEmpty),
                      F("update", &Frame::Update, kOmitEmpty),
                      F("error", &Frame::Error, kOmitEmpty)};
  }
};

// The copy the device accepts. Never fails.
[[nodiscard]] Frame Normalize(const Frame& f);

// Normalize, then MarshalNormalizedLine.
[[nodiscard]] Result<std::string> MarshalLine(const Frame& f);

// The frame as one JSON object and a line feed, as it stands; for callers
// that normalised and then trimmed further. Fails only when the JSON writer
// does (an invalid themeSpec that skipped Normalize), with its error as is.
[[nodiscard]] Result<std::string> MarshalNormalizedLine(const Frame& f);

// The frame's JSON object without the line feed, for embedding and files.
[[nodiscard]] Result<std::string> MarshalJSON(const Frame& f);

// Writers for embedding the records in larger documents.
void WriteJSON(JsonWriter& w, const Frame& f);
void WriteJSON(JsonWriter& w, const UsageWindow& uw);
void WriteJSON(JsonWriter& w, const ClockSchedule& cs);
void WriteJSON(JsonWriter& w, const UpdateState& u);

// Ages the reset countdowns from observedAt to now and labels their trust
// ("live", "offline" or "stale"), then normalises. A zero now reads the
// system clock.
[[nodiscard]] Frame ApplyResetTrust(const Frame& f, glowdeck::Time observedAt, glowdeck::Time now, bool live);

// "provider" or "provider:source", lower-cased, at most 31 bytes (longer
// keys are shortened with a SHA-256 suffix); "" when either part holds a
// character outside [a-z0-9._:-] or the provider is blank.
[[nodiscard]] std::string ResetSourceKey(std::string_view provider, std::string_view source);

// True when the schedule may be sent (offsets in -720..840 and multiples of
// 15, transitions after 2025-01-01 and in order).
[[nodiscard]] bool ValidClockSchedule(const ClockSchedule& cs);

// Reading. Member names match exactly, else without regard to case; missing
// or null members stay empty. A window whose id exceeds 32 bytes or whose
// label exceeds 24 bytes (as decoded, before trimming) fails with
// "usage window id exceeds 32 UTF-8 bytes" / "usage window label exceeds 24
// UTF-8 bytes", which rejects the whole frame.
[[nodiscard]] Result<UsageWindow> UsageWindowFromJSON(const Json& j);
// From a value tree the theme spec can only be re-serialised (members in
// sorted order); ParseFrame keeps its text byte for byte.
// text, when given, is the document j came from: the spec then keeps its bytes.
[[nodiscard]] Result<Frame> FrameFromJSON(const Json& j, std::optional<std::string_view> text = std::nullopt);
// One JSON object (a saved frame, a frame line with its line feed); null
// and other non-objects fail.
[[nodiscard]] Result<Frame> ParseFrame(std::string_view text);

}  // namespace glowdeck::protocol

namespace glowdeck::record {

// A window read anywhere is held to the device's id and label limits.
template <>
struct Codec<protocol::UsageWindow> {
  static void Write(JsonWriter& w, const protocol::UsageWindow& uw) { record::Write(w, uw); }
  static Status Read(const Json& v, std::string_view, protocol::UsageWindow& out, std::optional<std::string_view>) {
    auto uw = protocol::UsageWindowFromJSON(v);
    if (!uw) return Fail(uw.error());
    out = std::move(*uw);
    return Ok();
  }
};

// A frame inside other records reads as ParseFrame does: a null theme spec
// stays the text "null" (the codec leaves null members alone).
template <>
struct Codec<protocol::Frame> {
  static constexpr bool kNeedsText = true;
  static void Write(JsonWriter& w, const protocol::Frame& f) { record::Write(w, f); }
  static Status Read(const Json& v, std::string_view, protocol::Frame& out, std::optional<std::string_view> text) {
    auto f = protocol::FrameFromJSON(v, text);
    if (!f) return Fail(f.error());
    out = std::move(*f);
    return Ok();
  }
};

}  // namespace glowdeck::record
