// The `health` report: is the display being fed? It reads only local facts
// (the background service's state, the runtime configuration or the
// installed service's arguments, the running runtime's Cable status, the
// display stream log and the daemon's error log) and changes nothing. A fact
// that cannot be read shows as "none", "unavailable" or "unknown" in its line.
//
// Every outside effect goes through a field of Deps; empty fields get the
// real operations from WithDefaults, so the report runs against fakes.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "commands.hpp"
#include "doctor.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "service/manager.hpp"

namespace glowdeck::cli::health {

struct Deps {
  // "windows" (the default) names the service "scheduled task" and makes a
  // status error the report's result; any other name says "launchagent".
  std::string os;
  // Null: the service of service::RuntimeLabel(home).
  std::shared_ptr<service::Manager> manager;
  // Null: standard output.
  std::ostream* out = nullptr;
  // Blank: the default service label.
  std::string label;
  std::function<Result<std::string>()> home;
  // Runs the service manager's programs; null: service::RunProgram.
  service::Runner runner;
  // The running runtime's connected Cable device; null: always fails.
  std::function<Result<protocol::DeviceCapabilities>()> cable_status;
  std::function<Result<runtimeconfig::Config>(const std::string& home)> load_config;
  std::function<Result<std::string>(const std::string& path)> read_file;
};

[[nodiscard]] Deps WithDefaults(Deps deps);

// Prints the report. With os "windows" a service status error is returned
// after the whole report was printed.
[[nodiscard]] Status RunWithDeps(const Context& ctx, Deps deps);

// The runtime setup the report shows.
struct RuntimeSetup {
  std::string transport;
  std::string target;
  std::string port;
  bool operator==(const RuntimeSetup&) const = default;
};

// "--port", "--target" and "--transport" (exactly, as separate words) take
// the next word, trimmed; the later one wins. Without a transport: "wifi"
// when a target was given, else "usb".
[[nodiscard]] RuntimeSetup ParseServiceArguments(const std::vector<std::string>& arguments);

// One log line (trimmed) and the time of its first field (zero when it has
// none).
struct Event {
  std::string line;
  Time time;
};
[[nodiscard]] Time ParseLogTimestamp(std::string_view line);
// The newer of two events; one without a time loses only to one with a time.
[[nodiscard]] Event LatestEvent(const Event& a, const Event& b);
// The first field after "sent frame ->", unless it is already "provider=...".
[[nodiscard]] std::string ExtractSentFramePort(std::string_view line);
// UTC, whole seconds; "unknown-time" for the zero time.
[[nodiscard]] std::string FormatTimestamp(Time t);

}  // namespace glowdeck::cli::health

namespace glowdeck::cli {

// The label of the runtime the report inspects: the running task's, else
// the display stream's service label.
[[nodiscard]] std::string HealthRuntimeOwner(const DoctorDeps& deps = {});

Status RunHealth(const Args& args, Io& io);

}  // namespace glowdeck::cli
