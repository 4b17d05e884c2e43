// The install-update command: puts a new firmware image on one Glowdeck over
// WiFi, over the paired cable, or through the ESP8266 ROM loader for a board
// whose earlier write broke off (cable rescue). Every step is reported as a
// plain progress line and as event lines on the command's output, which the
// local API's update job reads when it runs the command as a child.
//
// Runs in the calling thread and keeps no state between runs, so
// theme-pack install can run it in process. Device- and file-supplied text
// is made printable before it reaches a line, so nothing the device says can
// pass for an event line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands.hpp"
#include "firmware_service.hpp"
#include "firmwareupdate/interrupted_upload.hpp"
#include "firmwareupdate/reboot_wait.hpp"
#include "firmwareupdate/release.hpp"
#include "firmwareupdate/rescue_flash.hpp"
#include "firmwareupdate/wifi_upload.hpp"
#include "usb/cable_types.hpp"

namespace glowdeck::cli {

inline constexpr char kCableUpdateTarget[] = "cable://glowdeck";
inline constexpr char kCableRescueUpdateTarget[] = "cable-rescue://glowdeck";
inline constexpr char kParentPausedEnv[] = "GLOWDECK_UPDATE_PARENT_PAUSED";
inline constexpr int kCableRescueProbes = 3;

// The operations install-update reaches outside the process, replaceable so
// tests run it against doubles. The defaults are the real ones; the
// printing fields are filled by the run from its Io.
struct InstallUpdateOps {
  InstallUpdateOps();

  firmwareupdate::ReleaseClient release;
  // Device HTTP, raw connections and the clock of every wait.
  firmwareupdate::FirmwareDeviceClient device;
  std::function<Status(const Context&, const std::string& target, const std::string& image_path,
                       const std::string& token, const std::string& installed_firmware)>
      upload_ota;  // empty: device.UploadFirmwareOTA
  LaunchAgentHooks launch_agent;
  std::function<Result<std::string>(const Context&, const std::string& device_id)> resolve_cable_port;
  std::function<Result<protocol::DeviceHello>(const Context&, const std::string& port)> read_cable_hello;
  std::function<Status(const Context&, const std::string& port, const std::string& device_id, const std::string& token,
                       std::string_view payload, bool fast, const usb::TransferProgress& progress)>
      transfer_firmware;
  std::function<Result<usb::CableDevice>()> find_legacy_board;
  std::function<Result<transport::WiFiDiscoveryResult>(const Context&, transport::WiFiDiscoveryOptions)> discover;
  // Its print is replaced by the run's.
  firmwareupdate::RescueFlasher rescue;
  std::function<Result<std::string>()> user_home;
  std::function<bool(std::string_view home)> other_runtime_writer_alive;
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The manifest when --manifest-url is not given.
  std::string default_manifest_url;

  Duration cable_reboot_wait = std::chrono::seconds(120);
  Duration wifi_reboot_wait = std::chrono::seconds(120);
  Duration cable_check_after_wifi = std::chrono::seconds(15);
};

[[nodiscard]] Status RunInstallUpdate(const Args& args, Io& io);
[[nodiscard]] Status RunInstallUpdateWith(const Args& args, Io& io, InstallUpdateOps ops);

// Whether another runtime on this machine answers with a display writer:
// the default local API origin first, then the published one. A runtime
// whose answer cannot be read counts as a writer.
[[nodiscard]] bool OtherRuntimeWriterAlive(std::string_view home, Duration timeout = std::chrono::seconds(1),
                                           std::string_view default_origin = "http://127.0.0.1:47832");

}  // namespace glowdeck::cli
