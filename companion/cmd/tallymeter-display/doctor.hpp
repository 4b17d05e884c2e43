// The `doctor` command: checks, in order, the usage tool's client, the
// active background runtime and its device (the Cable through the running
// runtime, a WiFi device directly with its pairing token) and a provider
// preview; prints one line per finding and returns every failed check
// joined. It changes nothing. The WiFi token is only ever sent to its
// device in a header; what is printed is the public, redacted target.
//
// Every outside effect goes through a field of DoctorDeps; empty fields get
// the real operations from WithDoctorDefaults.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "commands.hpp"
#include "protocol/frame.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "service/manager.hpp"
#include "service/task_config.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::cli {

// The usage tool's oldest client the doctor accepts.
inline constexpr char kDoctorMinimumTallymeter[] = "0.23";

// The active runtime as the installed, running background task describes it.
struct DoctorRuntime {
  bool configured = false;
  std::string label;
  std::string transport;     // "--transport" of the task, default "usb"
  std::string target;        // the WiFi device target
  transport::DeviceTarget probe_target;  // the device to contact and the token it is given
  bool token_known = false;  // true for non-WiFi transports
  std::string port;          // "--port" of the task
};

struct DoctorDeps {
  std::function<Result<std::string>()> home;
  std::function<service::StatusResult(const std::string& label, const std::string& home)> service_status;
  std::function<Result<service::TaskConfig>(const std::string& home, const std::string& label)> read_task_config;
  std::function<Result<runtimeconfig::Config>(const std::string& home)> load_config;
  std::function<Result<std::vector<std::string>>()> list_ports;
  // The running runtime's connected Cable device, for the runtime's label.
  std::function<Result<protocol::DeviceCapabilities>(const std::string& label)> cable_status;
  // The device's capabilities read over WiFi, with the target's token.
  std::function<Result<protocol::DeviceCapabilities>(const transport::DeviceTarget& target)> wifi_capabilities;
  // The owner check of the running runtime for the label.
  std::function<Status(const std::string& label)> companion_health;
  std::function<Result<std::string>()> find_binary;
  std::function<Result<std::string>(const Context& ctx, const std::string& path)> installed_version;
  std::function<Status(const Context& ctx, const std::string& path, std::string_view minimum)> check_minimum_version;
  std::function<Result<protocol::Frame>(const Context& ctx)> first_frame;
  std::function<Duration()> command_timeout;
  std::function<Duration()> last_good_max_age;
};

[[nodiscard]] DoctorDeps WithDoctorDefaults(DoctorDeps deps);

Status RunDoctor(const Args& args, Io& io);
[[nodiscard]] Status RunDoctorWithDeps(Io& io, const DoctorDeps& deps);

// The running task's runtime; fails when the home folder, the service state
// or the task configuration cannot be read, or the task is not enabled and
// running ("background task is <state> (enabled=<bool>)").
[[nodiscard]] Result<DoctorRuntime> ReadDoctorRuntimeConfig(const DoctorDeps& deps);
[[nodiscard]] Result<DoctorRuntime> DoctorTaskRuntimeConfig(const DoctorDeps& deps, const std::string& home,
                                                            const std::string& label,
                                                            const std::vector<std::string>& arguments);

// The public form of target with the configuration's token when the
// configuration names the same device (or none); otherwise the public form
// alone (keep_raw false) or with the target's own token.
[[nodiscard]] transport::DeviceTarget DoctorWiFiProbeTarget(std::string_view target, bool keep_raw,
                                                            const runtimeconfig::Config& config);
// The target as it may be printed: public form, redacted.
[[nodiscard]] std::string DoctorPublicWiFiTarget(std::string_view target);

// GET /hello with the target's token in the device token header (never in
// the URL), 5 s, through the per-device gate.
[[nodiscard]] Result<protocol::DeviceCapabilities> ReadDoctorWiFiCapabilities(const transport::DeviceTarget& target);

}  // namespace glowdeck::cli
