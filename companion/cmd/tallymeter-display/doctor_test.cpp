/*
 * Exercises the doctor command and its helpers against in-memory fakes, checking the printed
 * report and the returned error text. A test edits a World, Fakes turns it into the dependency
 * callbacks, and Doctor runs the command and hands back its status and captured output. The
 * callbacks refer to the World rather than copy it, so it must outlive them and an edit takes
 * effect at the next call. Expected reports are glued from shared text blocks in print order:
 * tool, runtime, preview. The closing tests call the helpers directly, the last of them over HTTP
 * against the simulated device.
 */
#include "doctor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

// The service and configuration fakes ignore the paths they are given, so this only has to be a
// value that home can return.
constexpr char kHome[] = "/home/gd-user";
// None of the fakes returns this label. The runtime test compares it with the one the code under
// test fills in.
constexpr char kLabel[] = "com.tallymeter-display.daemon";

// Board, negotiated version and theme are parameters because the hardware, protocol and capability
// cases turn on them. The fixed values appear literally in the expected reports, for example
// firmware=1.0.41 and maxFrameBytes=1024, so a change here needs the same change there. The theme
// flag drives both theme fields.
protocol::DeviceCapabilities Device(std::string board, int64_t negotiated = 2, bool theme = true) {
  return {.Known = true,
          .DeviceID = "GD-1",
          .ProtocolVersion = 2,
          .SupportedProtocolVersions = {1, 2},
          .PreferredProtocolVersion = 2,
          .NegotiatedProtocolVersion = negotiated,
          .Board = std::move(board),
          .Firmware = "1.0.41",
          .SupportsTheme = theme,
          .SupportsThemeSpecV1 = theme,
          .MaxFrameBytes = 1024};
}

// What the fakes answer; every field has a healthy default.
struct World {
  // An empty value makes the lookup fail with the "not found on PATH" error.
  std::optional<std::string> tool = "/opt/bin/tallymeter-cli";
  std::string version = "0.44.1";
  // Set by hand: the version fake never compares version with the minimum, so a case for an old
  // tool has to change both fields.
  bool too_old = false;
  service::ServiceStatus task{.Enabled = true, .State = "running"};
  std::vector<std::string> args = {"daemon", "--transport", "usb"};
  runtimeconfig::Config config;
  std::vector<std::string> ports = {"/dev/ttyACM0"};
  // Resetting either of these two optionals makes the matching reader return an error instead of
  // capabilities.
  std::optional<protocol::DeviceCapabilities> cable = Device("esp8266-smalltv-st7789");
  std::optional<protocol::DeviceCapabilities> wifi = Device("esp8266-smalltv-st7789");
  bool companion_healthy = true;
  bool preview_fails = false;

  std::vector<transport::DeviceTarget> wifi_probes;  // targets the WiFi reader was given
};

// Values are read from w when a callback runs, not when this function returns, so a test may
// change w between two calls that use the same deps.
DoctorDeps Fakes(World& w) {
  DoctorDeps d;
  d.home = [] { return Result<std::string>(kHome); };
  d.service_status = [&w](const std::string&, const std::string&) { return service::StatusResult{w.task, {}}; };
  d.read_task_config = [&w](const std::string&, const std::string&) {
    return Result<service::TaskConfig>(service::TaskConfig{"/usr/bin/tallymeter-display", w.args});
  };
  d.load_config = [&w](const std::string&) { return Result<runtimeconfig::Config>(w.config); };
  d.list_ports = [&w] { return Result<std::vector<std::string>>(w.ports); };
  d.cable_status = [&w](const std::string&) -> Result<protocol::DeviceCapabilities> {
    if (!w.cable) return Fail(NewError("companion status reported Cable disconnected"));
    return *w.cable;
  };
  d.wifi_capabilities = [&w](const transport::DeviceTarget& target) -> Result<protocol::DeviceCapabilities> {
    // Recorded before the outcome is chosen, so a refused connection still counts as a probe and
    // an empty list proves that the reader was not called.
    w.wifi_probes.push_back(target);
    if (!w.wifi) return Fail(NewError("Get \"http://10.0.0.5/hello\": connection refused"));
    return *w.wifi;
  };
  d.companion_health = [&w](const std::string&) -> Status {
    if (w.companion_healthy) return Ok();
    return Fail(NewError("HTTP 503"));
  };
  d.find_binary = [&w]() -> Result<std::string> {
    if (!w.tool) return Fail(NewError("tallymeter-cli not found on PATH"));
    return *w.tool;
  };
  d.installed_version = [&w](const Context&, const std::string&) { return Result<std::string>(w.version); };
  d.check_minimum_version = [&w](const Context&, const std::string&, std::string_view minimum) -> Status {
    // The minimum is passed in by the command, which is how "0.23" reaches the expected error
    // without being stored in World.
    if (w.too_old) return Fail(Errorf("Tallymeter {} is too old; need >= {}", w.version, minimum));
    return Ok();
  };
  d.first_frame = [&w](const Context&) -> Result<protocol::Frame> {
    if (w.preview_fails) return Fail(NewError("no providers"));
    return protocol::Frame{.Label = "Claude", .Session = 27, .Weekly = 40, .ResetSec = 3600};
  };
  // Chosen with the report's duration format in mind: 300s must print as 5m0s, and the 10min below
  // as 10m0s.
  d.command_timeout = [] { return Duration(300s); };
  d.last_good_max_age = [] { return Duration(10min); };
  return d;
}

struct DoctorOutcome {
  Status status = Ok();
  std::string out;
};

// Text written to err is captured but dropped, so the tests see only standard output and the
// returned status.
DoctorOutcome Doctor(World& w) {
  std::ostringstream out, err;
  Io io{out, err};
  Status st = RunDoctorWithDeps(io, Fakes(w));
  return {st, out.str()};
}

const std::string kToolOK = "Tallymeter CLI: /opt/bin/tallymeter-cli\nTallymeter version: 0.44.1 (ok, need >= 0.23)\n";
// The first two durations come from the fakes. The sleep/wake threshold has no fake, so 1m30s pins
// a value that the command supplies itself.
const std::string kDefaults =
    "Runtime checks:\n  tallymeter timeout: 5m0s\n  last-good max age: 10m0s\n"
    "  sleep/wake threshold (@60s interval): 1m30s\n";
const std::string kPreview = "Provider preview: Claude session=27% weekly=40% reset=3600s\n";
// Built from kDefaults when the program starts. Globals in one source file are initialised from
// top to bottom, so kDefaults has to stay above this definition.
const std::string kCableOK =
    "Active runtime: transport=usb\nSerial ports:\n  /dev/ttyACM0\n" + kDefaults +
    "  Companion Cable status: ok\n  Cable identity: resolved by running Companion\n"
    "  Cable device: ok board=esp8266-smalltv-st7789 protocol=2 negotiated=2 firmware=1.0.41 theme=true "
    "themeSpecV1=true maxFrameBytes=1024\n  Cable device protocols: [1 2] (preferred=2)\n";

// DeviceID stays at its default, so these tests show that a target and a token are enough for the
// WiFi checks.
runtimeconfig::Config WiFiConfig(std::string target, std::string token) {
  runtimeconfig::Config c;
  c.ConnectionMode = "wifi";
  c.DeviceTarget = std::move(target);
  c.DeviceToken = std::move(token);
  return c;
}

// A bad or absent usage tool must fail the command without cutting the report short: each expected
// text still contains the whole Cable section.
TEST(Doctor, UsageToolChecks) {
  struct Case {
    std::string name;
    std::function<void(World&)> change;
    std::string want_out;
    std::string want_err;  // "" = success
  };
  const Case cases[] = {
      {"new enough", [](World&) {}, kToolOK + kCableOK + kPreview, ""},
      {"too old",
       [](World& w) {
         // The version feeds the printed line, while the flag below feeds the failure.
         w.version = "0.20.0";
         w.too_old = true;
       },
       "Tallymeter CLI: /opt/bin/tallymeter-cli\nTallymeter version: 0.20.0 (too old, need >= 0.23)\n" + kCableOK +
           kPreview,
       "Tallymeter 0.20.0 is too old; need >= 0.23"},
      // Without the client there is no preview, but the runtime is still checked.
      {"missing", [](World& w) { w.tool.reset(); },
       "Tallymeter CLI: not found (tallymeter-cli not found on PATH)\n" + kCableOK, "Tallymeter CLI not found"},
  };
  for (const Case& c : cases) {
    // A new World for each case keeps one case's change from leaking into the next.
    World w;
    c.change(w);
    DoctorOutcome o = Doctor(w);
    EXPECT_EQ(c.want_out, o.out) << c.name;
    if (c.want_err.empty()) {
      EXPECT_TRUE(o.status) << c.name << ": " << o.status.error().Message();
    } else {
      // Fatal on purpose, since the next line reads the error, which exists only on failure. It
      // also ends the test, so later cases do not run.
      ASSERT_FALSE(o.status) << c.name;
      EXPECT_EQ(c.want_err, o.status.error().Message()) << c.name;
    }
  }
}

TEST(Doctor, AStoppedTaskSkipsTheDeviceChecksButNotThePreview) {
  World w;
  // Enabled stays true, so the refusal here rests on the state alone. The disabled-but-running
  // combination is covered in the runtime configuration test.
  w.task = {.Enabled = true, .State = "stopped"};
  // Adds a second failure, so the test can check how two errors are joined and in what order.
  w.preview_fails = true;
  DoctorOutcome o = Doctor(w);
  EXPECT_EQ(kToolOK + "Active runtime: unavailable (background task is stopped (enabled=true))\n" +
                "Provider preview: failed (no providers)\n",
            o.out);
  ASSERT_FALSE(o.status);
  // Every failure, in order, one per line.
  EXPECT_EQ("read active runtime configuration failed: background task is stopped (enabled=true)\n"
            "provider preview failed: no providers",
            o.status.error().Message());
}

TEST(Doctor, RuntimeAndDeviceChecks) {
  struct Case {
    std::string name;
    std::function<void(World&)> change;
    // A "*" skips the comparison of the output, for cases where only the returned error matters.
    std::string want_runtime;  // the lines between the tool lines and the preview
    std::string want_err;      // "" = success
  };
  // The WiFi report keeps the serial port and Cable identity headings but marks them as not
  // applicable; kDefaults sits between them.
  const std::string wifi_head = "Active runtime: transport=wifi\nSerial ports: not applicable (active transport is "
                                "WiFi)\n" + kDefaults + "  Cable identity: not applicable (active transport is WiFi)\n";
  const Case cases[] = {
      {"no transport argument means the Cable", [](World& w) { w.args = {"daemon", "--interval", "2s"}; }, kCableOK,
       ""},
      {"no serial ports",
       [](World& w) {
         // An empty port list is not an error by itself: the report prints (none), and the only
         // failure returned is that of the Cable status.
         w.ports.clear();
         w.cable.reset();
       },
       "Active runtime: transport=usb\nSerial ports:\n  (none)\n" + kDefaults +
           "  Companion Cable status: failed (companion status reported Cable disconnected)\n",
       "runtime Companion Cable status failed: companion status reported Cable disconnected"},
      {"an unsupported transport", [](World& w) { w.args = {"daemon", "--transport", "serial"}; },
       "Active runtime: transport=serial\n", "runtime setup required: unsupported active transport \"serial\""},
      {"esp32 passes with a warning", [](World& w) { w.cable = Device("esp32-lilygo-t-display-s3"); },
       "Active runtime: transport=usb\nSerial ports:\n  /dev/ttyACM0\n" + kDefaults +
           "  Companion Cable status: ok\n  Cable identity: resolved by running Companion\n"
           "  Cable device: ok board=esp32-lilygo-t-display-s3 protocol=2 negotiated=2 firmware=1.0.41 theme=true "
           "themeSpecV1=true maxFrameBytes=1024\n  Cable device protocols: [1 2] (preferred=2)\n"
           "  warning: esp32 fallback board detected (non-blocking)\n",
       ""},
      {"negotiated protocol 0", [](World& w) { w.cable = Device("esp32-lilygo-t-display-s3", 0); }, "*",
       "runtime protocol contract failed: negotiated protocol version 0 unsupported by companion"},
      {"smalltv without theme support", [](World& w) { w.cable = Device("esp8266-smalltv-st7789", 2, false); }, "*",
       "runtime capability check failed: board \"esp8266-smalltv-st7789\" does not advertise theme support"},
      {"an unknown board", [](World& w) { w.cable = Device("esp32-devkit"); }, "*",
       "runtime hardware contract failed: unsupported board \"esp32-devkit\""},
      {"wifi with a configured token",
       [](World& w) {
         w.args = {"daemon", "--transport", "wifi", "--target", "http://10.0.0.99"};
         w.config = WiFiConfig("http://10.0.0.5", "tok-secret");
       },
       wifi_head + "  WiFi device target: http://10.0.0.5\n  Companion health: ok\n"
                   "  WiFi device reachability: ok board=esp8266-smalltv-st7789 protocol=2 negotiated=2 "
                   "firmware=1.0.41 theme=true themeSpecV1=true maxFrameBytes=1024\n"
                   "  WiFi device reachability protocols: [1 2] (preferred=2)\n",
       ""},
      {"wifi without any token",
       [](World& w) {
         // The saved configuration is empty here, so the address comes from --target. User info
         // and the key value must be masked in the report, and the checks end at the missing
         // credential, before health or reachability.
         w.args = {"daemon", "--transport", "wifi", "--target", "http://user:pw@10.0.0.5/?key=k"};
       },
       wifi_head + "  WiFi device target: http://<redacted>@10.0.0.5/?key=<redacted>\n"
                   "  WiFi device credential: unavailable (reconnect Glowdeck in Control Center)\n",
       "runtime WiFi credential unavailable: reconnect Glowdeck in Control Center"},
      {"wifi without a target", [](World& w) { w.args = {"daemon", "--transport", "wifi"}; },
       wifi_head + "  WiFi device target: unavailable (connect Glowdeck in Control Center)\n",
       "runtime WiFi target unavailable: connect Glowdeck in Control Center"},
      {"wifi with an unhealthy runtime",
       [](World& w) {
         // With no --target argument, the address can come only from the saved configuration.
         w.args = {"daemon", "--transport", "wifi"};
         w.config = WiFiConfig("http://10.0.0.5", "tok-secret");
         // A failed health check ends the WiFi section, so no reachability line is expected
         // although the fake device would answer.
         w.companion_healthy = false;
       },
       wifi_head + "  WiFi device target: http://10.0.0.5\n  Companion health: failed (HTTP 503)\n",
       "runtime Companion health failed: HTTP 503"},
      {"wifi with unknown capabilities",
       [](World& w) {
         w.args = {"daemon", "--transport", "wifi"};
         w.config = WiFiConfig("http://10.0.0.5", "tok-secret");
         // The read itself succeeds but yields a default value. The command must report that as a
         // failure, not as a reachable device.
         w.wifi = protocol::DeviceCapabilities{};
       },
       wifi_head + "  WiFi device target: http://10.0.0.5\n  Companion health: ok\n"
                   "  WiFi device reachability: failed (device capabilities unknown)\n",
       "runtime WiFi device reachability failed: device capabilities unknown"},
      {"wifi device unreachable",
       [](World& w) {
         w.args = {"daemon", "--transport", "wifi"};
         w.config = WiFiConfig("http://10.0.0.5", "tok-secret");
         // The reader's error text is expected unchanged, both in the report and in the returned
         // error.
         w.wifi.reset();
       },
       wifi_head + "  WiFi device target: http://10.0.0.5\n  Companion health: ok\n"
                   "  WiFi device reachability: failed (Get \"http://10.0.0.5/hello\": connection refused)\n",
       "runtime WiFi device reachability failed: Get \"http://10.0.0.5/hello\": connection refused"},
  };
  for (const Case& c : cases) {
    World w;
    c.change(w);
    DoctorOutcome o = Doctor(w);
    if (c.want_runtime != "*") {
      EXPECT_EQ(kToolOK + c.want_runtime + kPreview, o.out) << c.name;
    }
    // Runs for "*" cases too, so no report may print the saved token, whatever the case expects
    // otherwise.
    EXPECT_EQ(std::string::npos, o.out.find("tok-secret")) << c.name;
    if (c.want_err.empty()) {
      EXPECT_TRUE(o.status) << c.name << ": " << o.status.error().Message();
    } else {
      ASSERT_FALSE(o.status) << c.name;
      EXPECT_EQ(c.want_err, o.status.error().Message()) << c.name;
    }
  }
}

TEST(Doctor, TheConfiguredDeviceAndTokenAreProbed) {
  World w;
  // Another address than the saved one, so the probe list shows which of the two was used.
  w.args = {"daemon", "--transport", "wifi", "--target", "http://10.0.0.99"};
  w.config = WiFiConfig("http://10.0.0.5", "tok-secret");
  (void)Doctor(w);
  // Comparing the whole list also fixes the count: exactly one probe, with the saved address and
  // the saved token together.
  EXPECT_EQ((std::vector<transport::DeviceTarget>{{"http://10.0.0.5", "tok-secret"}}), w.wifi_probes);

  // No token anywhere: the device is not contacted.
  World bare;
  // A usable address is given, so the missing token is the only reason left for not probing.
  bare.args = {"daemon", "--transport", "wifi", "--target", "http://10.0.0.5"};
  (void)Doctor(bare);
  EXPECT_TRUE(bare.wifi_probes.empty());
}

TEST(DoctorRuntimeConfig, TaskArgumentsAndConfiguration) {
  World w;
  // The port comes before the transport here, unlike in the other argument lists, so parsing must
  // not depend on position.
  w.args = {"daemon", "--port", "/dev/ttyUSB0", "--transport", "usb"};
  auto rt = ReadDoctorRuntimeConfig(Fakes(w));
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->configured);
  EXPECT_EQ(kLabel, rt->label);
  EXPECT_EQ("/dev/ttyUSB0", rt->port);
  // This flag does not mean that a token exists: w.config holds none, yet the flag is set.
  EXPECT_TRUE(rt->token_known);

  // launchd's states count as running; a disabled task does not.
  for (const char* state : {"waiting", "spawn scheduled"}) {
    // Fakes is rebuilt for each call but refers to the same w, so replacing the task is enough to
    // change the answer.
    w.task = {.Enabled = true, .State = state};
    EXPECT_TRUE(ReadDoctorRuntimeConfig(Fakes(w))) << state;
  }
  // Both conditions are needed: the state is running, yet the read fails because the task is
  // disabled.
  w.task = {.Enabled = false, .State = "running"};
  EXPECT_EQ("background task is running (enabled=false)", ReadDoctorRuntimeConfig(Fakes(w)).error().Message());
}

TEST(DoctorWiFiProbeTargetTest, TokenOnlyForTheSameDevice) {
  // The saved address ends in a slash and the ones passed in do not, so a match shows that the
  // comparison ignores it.
  const auto config = WiFiConfig("http://10.0.0.5/", "tok");
  using transport::DeviceTarget;
  // Surrounding blanks and the query are removed, the rest matches the saved device, and the saved
  // "tok" replaces the "old" carried in the address.
  EXPECT_EQ((DeviceTarget{"http://10.0.0.5", "tok"}),
            DoctorWiFiProbeTarget(" http://10.0.0.5?token=old ", true, config));
  // Another host, so the saved token is withheld and the token in the address itself, "raw", is
  // used.
  EXPECT_EQ((DeviceTarget{"http://10.0.0.6", "raw"}), DoctorWiFiProbeTarget("http://10.0.0.6?token=raw", true, config));
  // With the flag false, even the address's own token is dropped, though it is still stripped from
  // the target.
  EXPECT_EQ(DeviceTarget{"http://10.0.0.6"}, DoctorWiFiProbeTarget("http://10.0.0.6?token=raw", false, config));
  // A configuration without a target lends its token to any target.
  EXPECT_EQ((DeviceTarget{"http://10.0.0.6", "tok"}),
            DoctorWiFiProbeTarget("http://10.0.0.6", true, WiFiConfig("", "tok")));
  // A blank address gives an empty target, not an error and not the saved device.
  EXPECT_EQ(DeviceTarget{}, DoctorWiFiProbeTarget("  ", false, config));
}

TEST(ReadDoctorWiFiCapabilitiesTest, TheTokenTravelsOnlyInTheHeader) {
  // The simulator demands the token for hello as well, so a reader that forgets the header fails
  // here rather than passing unnoticed.
  sim::WiFiSim device({.token = "tok-secret", .hello_requires_token = true});
  ASSERT_TRUE(device.Start());
  // The extra slash checks that joining the base address and a path still reaches the device.
  auto caps = ReadDoctorWiFiCapabilities({device.BaseURL() + "/", "tok-secret"});
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_TRUE(caps->Known);
  EXPECT_EQ("GD-SIM-0001", caps->DeviceID);
  const auto requests = device.Requests();
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(std::string::npos, r.target.find("tok-secret")) << r.target;
    EXPECT_EQ("tok-secret", r.token.value_or(""));
  }

  // A wrong token is refused by the device and reported without the token.
  auto refused = ReadDoctorWiFiCapabilities({device.BaseURL(), "wrong-one"});
  ASSERT_FALSE(refused);
  // Error text often ends up in logs, so a refused token must not be echoed in it.
  EXPECT_EQ(std::string::npos, refused.error().Message().find("wrong-one")) << refused.error().Message();
}

}  // namespace
}  // namespace glowdeck::cli
