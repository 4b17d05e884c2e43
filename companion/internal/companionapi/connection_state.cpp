/*
 * Derives the configured device's connection word and flags from the current answer, its stream
 * and a remembered record. WithConfiguredConnectionState settles what this request proves, then
 * updates the last sighting, then applies the grace period and picks the word, and the later steps
 * rely on the earlier ones. RememberSeen feeds the same records from outside, while the weak WiFi
 * run has its own mutex and shares nothing with them. The caller passes the time in, so no clock
 * is read here.
 */
#include "companionapi/connection_state.hpp"

#include <charconv>

#include "base/text.hpp"
#include "devicemgmt/target.hpp"
#include "companionapi/stream_status.hpp"

namespace glowdeck::companionapi {
namespace {

// Render errors a device reports while it still shows the theme (it fell
// back to a lighter render).
bool ToleratedRenderError(const devicemgmt::DeviceInfoThemeSpec& spec) {
  const std::string_view e = spec.RenderError;
  if (e == "low_heap" || e == "parse_fail" || e == "low_heap_full_render") return true;
  return e == "low_heap_tma_buffer" && spec.TmaBufferBytes != 0;
}

// The number must fill the whole trimmed text: -70 gives -70, while -70dBm, an out-of-range
// number, zero and positive values fall back to -80.
int64_t WeakSignalThreshold(std::string_view env) {
  const std::string_view text = TrimSpaceView(env);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v >= 0) return kDefaultWeakSignalDBm;
  return v;
}

std::string ConnectionStateWord(const DeviceInfo& device, bool undrawn) {
  if (!device.Display) return "provider_setup_required";
  if (!device.Display->ThemeSpec.Active) return "setup_required";
  const bool provider_setup = device.Stream && device.Stream->ErrorCode == "provider_setup_required";
  return undrawn && !provider_setup ? "display_render_failed" : "provider_setup_required";
}

}  // namespace

bool ConfiguredDeviceConnection::ThemeStaysUndrawn(const std::optional<devicemgmt::DeviceInfoDisplay>& display,
                                                   Time now) {
  // An answer without a display part leaves the run as it was; the 15 s gap still counts from the
  // last failure.
  if (!display) return false;
  const devicemgmt::DeviceInfoThemeSpec& spec = display->ThemeSpec;
  const bool failing = spec.RenderOk.has_value() && !*spec.RenderOk && !ToleratedRenderError(spec);
  if (!failing) {
    themeNotDrawn.clear();
    return false;
  }
  std::string key = spec.Path + "\n" + spec.RenderError;
  // The key holds at least a line break, so it differs from a cleared themeNotDrawn and the first
  // failure starts a run.
  if (key != themeNotDrawn || now - themeNotDrawnLastAt > kUndrawnRunGap) {
    themeNotDrawn = std::move(key);
    themeNotDrawnAt = now;
  }
  themeNotDrawnLastAt = now;
  return now - themeNotDrawnAt >= kUndrawnAfter;
}

std::string ConfiguredDeviceKey(const runtimeconfig::Config& config) {
  const std::string id = ToLower(TrimSpace(config.DeviceID));
  if (!id.empty()) return "id:" + id;
  return "target:" + ToLower(devicemgmt::PublicTarget(config.DeviceTarget));
}

void ConnectionStates::RememberSeen(const runtimeconfig::Config& config, Time now) {
  std::lock_guard lock(connection_mu_);
  states_[ConfiguredDeviceKey(config)].lastSeenAt = now;
}

void ConnectionStates::Clear() {
  std::lock_guard lock(connection_mu_);
  states_.clear();
}

DeviceInfo ConnectionStates::WithConfiguredConnectionState(const ConnectionEvidence& evidence,
                                                           const runtimeconfig::Config& config, DeviceInfo device,
                                                           Time now) {
  const bool cable = devicemgmt::SamePublicTarget(device.Target, devicemgmt::kCableTarget);
  if (cable && device.Stream) {
    // Copied out first, since the call below moves device as a whole.
    DisplayStreamInfo stream = *device.Stream;
    device = WithDisplayStreamInfo(std::move(device), std::move(stream));
  }
  device.Active = !TrimSpaceView(config.DeviceID).empty();
  // Returns before the lookup below, so a missing id adds no entry to states_.
  if (!device.Active) {
    device.ConnectionState = "setup_required";
    return device;
  }
  std::lock_guard lock(connection_mu_);
  ConfiguredDeviceConnection& record = states_[ConfiguredDeviceKey(config)];
  // Runs on each call with a configured id, even when the word won't use it, so that the run's
  // start and last failure stay current.
  const bool undrawn = record.ThemeStaysUndrawn(device.Display, now);
  const DisplayStreamInfo* stream = device.Stream ? &*device.Stream : nullptr;
  // A healthy stream proves the connection without a fresh answer; a stream waiting for provider
  // setup needs one.
  const bool stream_healthy =
      !evidence.identityMismatch && device.Paired && DisplayStreamHealthyForTarget(stream, device.Target);
  const bool evidence_now =
      stream_healthy || (evidence.freshAnswer && !evidence.identityMismatch && device.Paired &&
                         ProviderSetupStreamForTarget(stream, device.Target));
  if (evidence_now) {
    device.Connected = true;
    if (stream_healthy && !device.Health) device.Ready = true;
  }
  // Must come before the grace test: an answer now gives an age of zero, which connects a paired
  // device even with an unhealthy stream.
  if (evidence.freshAnswer || evidence_now) record.lastSeenAt = now;
  const bool cable_gone = !evidence.freshAnswer && !evidence.cableInconclusive && cable && stream &&
                          stream->ErrorCode == "device_not_found";
  if (!device.Connected && !evidence.identityMismatch && !cable_gone && device.Paired &&
      record.lastSeenAt != Time{} && now - record.lastSeenAt <= kConnectionGrace) {
    device.Connected = true;
  }
  if (device.Ready) {
    device.ConnectionState = "ready";
    device.LastSeenAt = FormatRFC3339Nano(now);
    return device;
  }
  if (record.lastSeenAt != Time{}) device.LastSeenAt = FormatRFC3339Nano(record.lastSeenAt);
  // Grace does not count here: a device held connected by it alone still reads reconnecting.
  if (evidence_now || (evidence.freshAnswer && device.Paired)) {
    device.ConnectionState = ConnectionStateWord(device, undrawn);
  } else {
    device.ConnectionState = "reconnecting";
  }
  return device;
}

bool ConnectionStates::WiFiSignalStaysWeak(std::string_view target_in, int64_t rssi, std::string_view threshold_env,
                                           Time now) {
  int64_t threshold = WeakSignalThreshold(threshold_env);
  const std::string target = devicemgmt::NormalizeTarget(target_in);
  std::lock_guard lock(weak_mu_);
  const bool continuing = weak_.target == target && now - weak_.last <= kWeakWiFiRunGap;
  // Once the run is named, a threshold of -80 becomes -77: a sample of -78 keeps the run and -76
  // ends it.
  if (continuing && weak_.named) threshold += kWeakSignalHysteresisDB;
  if (rssi > threshold) {
    weak_ = WeakWiFiRun{};
    return false;
  }
  if (!continuing) weak_ = WeakWiFiRun{target, now, now, false};
  weak_.last = now;
  weak_.named = now - weak_.since >= kWeakWiFiAfter;
  return weak_.named;
}

}  // namespace glowdeck::companionapi
