/*
 * Keeps the identity, an optional fixed hello and the frames shown so far behind one mutex, and
 * turns the identity into the hello the device reports. Each generated hello starts from a fresh
 * copy of the identity, so a change made through one link shows in the next hello on another.
 * Frames only accumulate, and recording one wakes the threads waiting for a frame count.
 */
#include "testing/glowdeck_sim/device_state.hpp"

namespace glowdeck::sim {

DeviceIdentity DeviceState::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void DeviceState::set_identity(DeviceIdentity identity) {
  std::lock_guard lock(mu_);
  identity_ = std::move(identity);
}

// The callback runs with the mutex held, so it must not call this object's other methods: they
// would lock the same non-recursive mutex again.
void DeviceState::UpdateIdentity(const std::function<void(DeviceIdentity&)>& change) {
  std::lock_guard lock(mu_);
  change(identity_);
}

void DeviceState::set_hello_override(std::optional<std::string> line) {
  std::lock_guard lock(mu_);
  hello_override_ = std::move(line);
}

void DeviceState::BeginTransition(const std::string& mode) {
  std::lock_guard lock(mu_);
  identity_.transition_pending = true;
  // Has to read connection_mode before it is overwritten below, or the old mode is lost. A move
  // from "cable" to "wifi" is reported as from "usb" to "wifi".
  identity_.transition_from = identity_.connection_mode == "cable" ? "usb" : identity_.connection_mode;
  identity_.transition_to = mode;
  identity_.connection_mode = mode;
}

void DeviceState::ConfirmTransition() {
  std::lock_guard lock(mu_);
  identity_.transition_pending = false;
  identity_.transition_from.clear();
  identity_.transition_to.clear();
}

OrderedJson DeviceState::HelloJson(std::string_view link) const {
  // Builds from one copied snapshot, so the fields agree with each other even if another thread
  // changes the identity meanwhile.
  DeviceIdentity id = identity();
  OrderedJson h;
  h["kind"] = "hello";
  h["protocolVersion"] = id.protocol_version;
  h["supportedProtocolVersions"] = id.supported_protocol_versions;
  h["preferredProtocolVersion"] = id.preferred_protocol_version;
  h["board"] = id.board;
  h["firmware"] = id.firmware;
  if (!id.device_id.empty()) h["deviceId"] = id.device_id;
  h["networkMode"] = id.network_mode.empty() ? id.connection_mode : id.network_mode;
  h["features"] = id.features;
  h["maxFrameBytes"] = id.max_frame_bytes;
  OrderedJson caps;
  caps["display"] = {{"widthPx", id.width_px},
                     {"heightPx", id.height_px},
                     {"colorDepthBits", 16},
                     {"brightness", {{"supported", true}, {"minPercent", 10}, {"maxPercent", 100}}}};
  caps["standby"] = {{"supported", true}, {"minTimeoutMinutes", 1}, {"maxTimeoutMinutes", 240},
                     {"defaultTimeoutMinutes", 30}};
  caps["theme"] = {{"supportsThemeSpecV1", true},   {"supportsUsageWindowsV1", true},
                   {"maxUsageWindows", id.max_usage_windows}, {"maxThemeSpecBytes", 8192},
                   {"builtinThemes", id.builtin_themes}};
  caps["transport"] = {{"active", link == "wifi" ? std::string("wifi") : id.active_transport},
                       {"supported", id.supported_transports},
                       {"mode", id.connection_mode}};
  if (id.transition_pending) {
    caps["transport"]["transitionPending"] = true;
    caps["transport"]["transitionFrom"] = id.transition_from;
    caps["transport"]["transitionTo"] = id.transition_to;
  }
  if (id.pairing) {
    caps["auth"] = {{"paired", id.paired},
                    {"tokenHeader", "X-Glowdeck-Token"},
                    {"pairingWindowOpen", true},
                    {"pairingWindowSeconds", 60}};
  }
  h["capabilities"] = caps;
  return h;
}

std::string DeviceState::HelloLine(std::string_view link) const {
  {
    // The lock ends with this block because HelloJson calls identity(), which takes mu_ itself;
    // holding it across that call would deadlock.
    std::lock_guard lock(mu_);
    if (hello_override_) return *hello_override_;
  }
  return HelloJson(link).dump();
}

void DeviceState::RecordFrame(std::string line) {
  std::lock_guard lock(mu_);
  frames_.push_back(std::move(line));
  changed_.notify_all();
}

std::vector<std::string> DeviceState::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool DeviceState::WaitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping and on each wake, so frames recorded earlier count
  // too; false means fewer than n had arrived at the timeout.
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

}  // namespace glowdeck::sim
