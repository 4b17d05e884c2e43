// The simulated Glowdeck's own state: who it says it is and what it has been
// shown. The Cable simulator reads and writes it; a WiFi simulator can hold
// the same object (shared_ptr) so both links see one device. Thread-safe.
#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace glowdeck::sim {

using OrderedJson = nlohmann::ordered_json;

// What the hello reports. An empty device_id makes a hello without
// "deviceId" (firmware from before the identity-carrying protocol).
struct DeviceIdentity {
  std::string device_id = "gd-sim-0001";
  std::string board = "esp32-lilygo-t-display-s3";
  std::string firmware = "1.4.0";
  int protocol_version = 2;
  std::vector<int> supported_protocol_versions = {1, 2};
  int preferred_protocol_version = 2;
  std::vector<std::string> features = {"theme",           "theme-spec-v1",    "usage-windows-v1",
                                       "usage-slots-v1",  "provider-slots-v1", "cable-health-v1",
                                       "cable-transfer-v2"};
  int max_frame_bytes = 1024;
  int width_px = 320;
  int height_px = 170;
  int max_usage_windows = 4;
  std::vector<std::string> builtin_themes = {"classic", "crt", "mini"};
  // Transport block: the link in use, the links it has, its connection mode.
  std::string active_transport = "usb";
  std::vector<std::string> supported_transports = {"usb", "wifi"};
  std::string connection_mode = "cable";
  // A move between links the device has begun and not had confirmed.
  bool transition_pending = false;
  std::string transition_from;
  std::string transition_to;
  // The hello's networkMode; empty: the connection mode.
  std::string network_mode;
  // Pairing on: the hello carries an auth block, "paired" once a pair
  // request was answered.
  bool pairing = false;
  bool paired = false;
};

class DeviceState {
 public:
  explicit DeviceState(DeviceIdentity identity = {}) : identity_(std::move(identity)) {}

  DeviceIdentity identity() const;
  void set_identity(DeviceIdentity identity);
  // Changes the identity under the lock (for requests that switch modes).
  void UpdateIdentity(const std::function<void(DeviceIdentity&)>& change);

  // Replaces the generated hello with a fixed line (no line end), for
  // devices that answer oddly; nullopt restores the generated one.
  void set_hello_override(std::optional<std::string> line);

  // The hello as one JSON object (the override when set). Over WiFi
  // (link "wifi") the transport block names WiFi as the active link.
  std::string HelloLine(std::string_view link = "") const;
  OrderedJson HelloJson(std::string_view link = "") const;

  // The device begins a move to mode ("cable" or "wifi"), as after a
  // switch request or new WiFi details; Confirm ends it.
  void BeginTransition(const std::string& mode);
  void ConfirmTransition();

  // Display frames taken, oldest first, exactly as they arrived (the bytes
  // before the line feed).
  void RecordFrame(std::string line);
  std::vector<std::string> Frames() const;
  // Waits (bounded) until at least n frames were taken.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  DeviceIdentity identity_;
  std::optional<std::string> hello_override_;
  std::vector<std::string> frames_;
};

}  // namespace glowdeck::sim
