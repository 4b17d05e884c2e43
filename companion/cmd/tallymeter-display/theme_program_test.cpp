// The theme commands started as a separate process, as users run them,
// against the simulated Glowdeck on loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "device_targets.hpp"
#include "dataprotect/dataprotect.hpp"
#include "errcode/errcode.hpp"
#include "program_run_test_support.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "testing/zip_builder/sample_pack.hpp"

namespace glowdeck::cli {
namespace {

// Checks theme validation, theme apply and theme-pack install through exit status, exact output
// text and what the simulated device recorded. The fixture holds a temporary home. A test writes a
// spec, pack or sealed config there, then Run starts the program with that home and returns its
// outcome. Where a device takes part, it must be started before its URL or port goes into the
// config or arguments, and its log is read after the program has ended. Expected text is often
// built from the device's own hello, address or recorded frame.
constexpr char kSpec[] =
    R"({"themeSpecVersion":1,"themeId":"aurora","themeRev":3,"fallbackTheme":"classic",)"
    R"("primitives":[{"type":"text","x":4,"y":4,"text":"hi"}]})";

// Each test gets its own temporary home, so a stored config or key cannot reach another test. The
// helpers agree on one layout: whatever StoreConfig writes must lie where the environment built by
// Run points the program.
class ThemeProgramTest : public ::testing::Test {
 protected:
  // dir_ is a member, so it is already constructed when this body runs, although it is declared
  // last. The config directory must exist before StoreConfig writes into it.
  ThemeProgramTest() { (void)MakeDirs(root(), 0700); }

  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/.config/tallymeter-display"; }

  // Every call writes the same path, so a second spec replaces the first; run the program before
  // writing another. EXPECT is used because ASSERT needs a function that returns void.
  std::string WriteSpec(const std::string& body) {
    const std::string path = dir_ / "theme-spec.json";
    EXPECT_TRUE(WriteFilePlain(path, body, 0600));
    return path;
  }

  // config.json as setup leaves it: tokens sealed with the user's key.
  void StoreConfig(const runtimeconfig::Config& config) {
    // The key sits under the .local/share directory that Run passes as XDG_DATA_HOME. If the two
    // paths part, the program looks elsewhere for the key and cannot unseal the tokens.
    dataprotect::KeyFileProtector key(home() + "/.local/share/tallymeter-display/keys/data-protection.key");
    auto text = runtimeconfig::Encode(config, key);
    ASSERT_TRUE(text) << text.error().Message();
    ASSERT_TRUE(WriteFilePlain(root() + "/config.json", *text, 0600));
  }

  // Runs the program to its end with a 60 second limit. The environment is listed by hand, so HOME
  // and both XDG directories point into the temporary home and not at the user's real
  // configuration.
  ProgramOutcome Run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=/usr/bin:/bin",
                                 "LANG=C",
                                 "GLOWDECK_DISABLE_LAN_SCAN=1",
                                 "TALLYMETER_BIN=" + glowdeck::testing::FakeTallymeterPath()};
    // Sanitizer settings are copied from the test's own environment when set, so an instrumented
    // program runs under the same options as the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args), std::move(env), std::chrono::seconds(60));
  }

  glowdeck::testing::TempDir dir_{"theme-program"};
};

// Takes the expected hint from the errcode table, so rewording a recovery text there does not
// break these tests. The trailing newline is part of the exact comparison with stderr.
std::string Recovery(const char* code) { return "recovery: " + errcode::DefaultRecovery(code) + "\n"; }

TEST_F(ThemeProgramTest, ValidateFailuresPrintTheirCodeAndCause) {
  // Well formed apart from its empty primitives list, so validation gets as far as the primitive
  // count and fails on that alone.
  const std::string empty_spec =
      WriteSpec(R"({"themeSpecVersion":1,"themeId":"aurora","themeRev":3,"primitives":[]})");
  // The last case pairs a bad transport with the same invalid spec. The transport error must win,
  // and it is printed without a code or recovery line.
  const struct {
    std::vector<std::string> args;
    std::string want_err;
  } cases[] = {
      {{"theme-validate"},
       "error code=protocol/theme-spec-invalid\nerror: theme-spec/load: missing required --spec path\n" +
           Recovery(errcode::kProtocolThemeSpecInvalid)},
      {{"theme-validate", "--spec", empty_spec},
       "error code=protocol/theme-spec-invalid\n"
       "error: theme-spec/validate: at least one primitive is required\n" +
           Recovery(errcode::kProtocolThemeSpecInvalid)},
      {{"theme-apply", "--transport", "serial", "--spec", empty_spec}, "error: unsupported transport \"serial\"\n"},
  };
  // Stdout must stay empty on these failures: everything the user is told goes to stderr.
  for (const auto& c : cases) {
    const ProgramOutcome o = Run(c.args);
    EXPECT_EQ(1, o.status) << c.args[0];
    EXPECT_EQ(c.want_err, o.err);
    EXPECT_EQ("", o.out);
  }
}

// Without --target the configured device is used with its stored token; the
// device gets exactly one frame, carrying the spec file as it is.
TEST_F(ThemeProgramTest, ApplySendsOneFrameWithTheSpecToTheConfiguredDevice) {
  sim::WiFiSim device({.device_id = "GD-APPLY-0001", .token = "tok-apply-0123456789"});
  ASSERT_TRUE(device.Start());
  runtimeconfig::Config config;
  config.ConnectionMode = "wifi";
  config.DeviceTarget = device.BaseURL();
  config.DeviceToken = "tok-apply-0123456789";
  StoreConfig(config);

  const ProgramOutcome o = Run({"theme-apply", "--spec", WriteSpec(kSpec)});
  ASSERT_EQ(0, o.status) << o.out << o.err;
  // The expected protocol and board are derived from the simulator's own hello, so a change to its
  // default identity does not need a change here.
  const protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(device.Hello());
  EXPECT_EQ(fmt::format("theme-spec applied: id=aurora rev=3 transport=wifi protocol={} board={} target={}\n",
                        caps.NegotiatedProtocolVersion, caps.Board, device.BaseURL()),
            o.out);
  const std::vector<std::string> frames = device.Frames();
  ASSERT_EQ(1u, frames.size());
  const auto frame = nlohmann::json::parse(frames[0]);
  EXPECT_EQ(caps.NegotiatedProtocolVersion, frame["v"]);
  // The spec names classic as its fallbackTheme, and the frame's theme field must carry that name
  // next to the full spec.
  EXPECT_EQ("classic", frame["theme"]);
  // Both sides are parsed first, so key order and spacing do not matter, only the content.
  EXPECT_EQ(nlohmann::json::parse(kSpec), frame["themeSpec"]);
  for (const sim::LoggedRequest& r : device.Requests()) {
    if (r.path == "/frame") {
      // A frame request without a token reads as an empty string here and fails, so a missing
      // token is caught as well as a wrong one.
      EXPECT_EQ("tok-apply-0123456789", r.token.value_or(""));
    }
  }
}

// The typed target's token, else the stored one, else the environment's: it
// reaches the device in the header of every request that carries one, never
// in a request line.
TEST_F(ThemeProgramTest, ApplyTakesTheTokenFromTheTargetTheConfigurationOrTheEnvironment) {
  // Each case drops the source that won before it: with all three set the typed token wins,
  // without it the stored one, and with neither the environment's.
  const struct {
    const char* name;
    std::string typed;   // the --target's token query
    std::string stored;  // config.json's token for the device
    std::string env;     // TALLYMETER_DISPLAY_DEVICE_TOKEN
    std::string want;
  } cases[] = {
      {"typed", "tok-typed-0123456789", "tok-stored-0123456789", "tok-env-0123456789", "tok-typed-0123456789"},
      {"stored", "", "tok-stored-0123456789", "tok-env-0123456789", "tok-stored-0123456789"},
      {"environment", "", "", "tok-env-0123456789", "tok-env-0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device per case starts with an empty request log and frame list. It accepts only the
    // wanted token and asks for it on hello too, so picking the wrong source also fails the run
    // itself.
    sim::WiFiSim device({.device_id = "GD-APPLY-0002", .token = c.want, .hello_requires_token = true});
    ASSERT_TRUE(device.Start());
    runtimeconfig::Config config;
    config.ConnectionMode = "wifi";
    config.DeviceTarget = device.BaseURL();
    config.DeviceToken = c.stored;
    StoreConfig(config);
    // The typed token enters as a query on the target, for example "/?token=tok-typed-0123456789"
    // after the base URL. The program has to take it out of there before it sends requests.
    const std::string target = device.BaseURL() + (c.typed.empty() ? "" : "/?token=" + c.typed);
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back("TALLYMETER_DISPLAY_DEVICE_TOKEN=" + c.env);

    const ProgramOutcome o = Run({"theme-apply", "--target", target, "--spec", WriteSpec(kSpec)}, env);
    ASSERT_EQ(0, o.status) << o.out << o.err;
    EXPECT_EQ(1u, device.Frames().size());
    for (const sim::LoggedRequest& r : device.Requests()) {
      SCOPED_TRACE(r.method + " " + r.target);
      EXPECT_EQ(c.want, r.token.value_or(""));
      // All the tokens in the table start with "tok-", so this one search finds a leak of the
      // winning token or of a losing one.
      EXPECT_EQ(std::string::npos, r.target.find("tok-"));
    }
    EXPECT_EQ(std::string::npos, (o.out + o.err).find("tok-"));
  }
}

// A port without --transport means the cable: the frame goes down the serial
// line, and a device with a small frame limit gets none.
TEST_F(ThemeProgramTest, ApplyOverTheCableHoldsTheDeviceFrameLimit) {
  // The state is shared between the test and the cable simulator, which lets the test read frames
  // and change the device's identity between two runs.
  auto state = std::make_shared<sim::DeviceState>();
  auto cable = sim::CableSim::Start(state);
  ASSERT_TRUE(cable) << cable.error().Message();
  const std::string port = (*cable)->path();
  const std::vector<std::string> env{"TALLYMETER_DISPLAY_SERIAL_PORTS=" + port};
  const std::string spec = WriteSpec(kSpec);

  const ProgramOutcome o = Run({"theme-apply", "--port", port, "--spec", spec}, env);
  ASSERT_EQ(0, o.status) << o.out << o.err;
  EXPECT_EQ("theme-spec applied: id=aurora rev=3 transport=usb protocol=2 board=esp32-lilygo-t-display-s3 target=" +
                PublicDeviceTargetForConfig(port) + "\n",
            o.out);
  // The program's exit does not by itself show that the simulator has recorded the frame, so wait
  // up to 10 seconds before reading it.
  ASSERT_TRUE(state->WaitForFrames(1, std::chrono::seconds(10)));
  const auto frame = nlohmann::json::parse(state->Frames().front());
  EXPECT_EQ(2, frame["v"]);
  EXPECT_EQ(nlohmann::json::parse(kSpec), frame["themeSpec"]);

  // kSpec is 135 bytes and would fit into 160 by itself. The frame around it goes over the limit,
  // so this checks the size of the encoded frame and not that of the spec.
  state->UpdateIdentity([](sim::DeviceIdentity& id) { id.max_frame_bytes = 160; });
  const ProgramOutcome small = Run({"theme-apply", "--port", port, "--spec", spec}, env);
  EXPECT_EQ(1, small.status);
  // The reported size is one byte more than the recorded frame's text. The first run's frame
  // serves as the measure because both runs send the same spec.
  EXPECT_EQ(fmt::format("error code=protocol/theme-spec-incompatible\n"
                        "error: theme-apply/frame-size: encoded frame exceeds maxFrameBytes: frame={} limit=160\n",
                        state->Frames().front().size() + 1) +
                Recovery(errcode::kProtocolThemeSpecIncompatible),
            small.err);
  // Still the one frame from the first run: the refused one must not reach the line.
  EXPECT_EQ(1u, state->Frames().size());
}

// A device whose hello says nothing: with --allow-unknown-capabilities the
// local fallback profile decides, and it takes at most 1024 bytes.
TEST_F(ThemeProgramTest, TheFallbackProfileRefusesASpecOver1024Bytes) {
  sim::WiFiSim device;
  ASSERT_TRUE(device.Start());
  // The answer has status 200 and is valid JSON but lists no capabilities. That leads the program
  // to its fallback profile and not to a connection error.
  device.AddFault({.method = "GET", .path = "/hello", .kind = sim::FaultKind::kStatus, .times = -1, .status = 200,
                   .body = R"({"kind":"hello"})"});
  const std::string base = device.BaseURL();
  const std::string warning = "warning: capabilities unknown; using local fallback profile on " + base + "\n";
  std::string big = kSpec;
  // Pads with spaces before the closing brace, so the JSON stays valid and only its size changes:
  // 135 bytes plus 890 spaces make 1025, one over the limit.
  big.insert(big.size() - 1, std::string(1025 - big.size(), ' '));
  ASSERT_EQ(1025u, big.size());

  const std::vector<std::string> common{"--transport", "wifi", "--target", base, "--allow-unknown-capabilities"};
  // Calling this also rewrites the spec file, so its result has to be run before the next call.
  auto args = [&](const char* command, const std::string& spec) {
    std::vector<std::string> a{command, "--spec", WriteSpec(spec)};
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };
  const ProgramOutcome fits = Run(args("theme-validate", kSpec));
  ASSERT_EQ(0, fits.status) << fits.err;
  EXPECT_EQ(warning + "theme-spec valid: transport=wifi protocol=2 board=assumed-usb-profile target=" + base +
                " maxBytes=1024 maxPrimitives=32\n",
            fits.out);

  // Both commands must refuse with the same text. The fallback warning goes to stdout and the
  // refusal to stderr, so the two are compared apart.
  for (const char* command : {"theme-validate", "theme-apply"}) {
    const ProgramOutcome o = Run(args(command, big));
    EXPECT_EQ(1, o.status) << command;
    EXPECT_EQ(warning, o.out) << command;
    EXPECT_EQ("error code=protocol/theme-spec-incompatible\n"
              "error: theme-spec/capabilities: theme spec payload exceeds device limit: size=1025 limit=1024\n" +
                  Recovery(errcode::kProtocolThemeSpecIncompatible),
              o.err)
        << command;
  }
  EXPECT_TRUE(device.Frames().empty());
}


// The stored token goes to the configured device and a remembered device's
// token to that device; any other --target gets none.
TEST_F(ThemeProgramTest, PackInstallSendsAStoredTokenOnlyToItsOwnDevice) {
  sim::WiFiSim configured({.device_id = "GD-CONF-0001"});
  sim::WiFiSim known({.device_id = "GD-KNOWN-0002"});
  sim::WiFiSim other({.device_id = "GD-OTHER-0003"});
  for (sim::WiFiSim* d : {&configured, &known, &other}) ASSERT_TRUE(d->Start());
  configured.SetToken("tok-configured-0123456789");
  known.SetToken("tok-known-0123456789");
  runtimeconfig::Config config;
  config.ConnectionMode = "wifi";
  config.DeviceTarget = configured.BaseURL();
  config.DeviceToken = "tok-configured-0123456789";
  // The remembered address ends in a slash while the --target below has none. The token is found
  // only if the two forms count as the same device.
  config.KnownDevices = {{"GD-KNOWN-0002", known.BaseURL() + "/", "tok-known-0123456789"}};
  StoreConfig(config);
  const std::string pack = dir_ / "aurora.zip";
  ASSERT_TRUE(WriteFilePlain(pack, glowdeck::testing::SamplePackZip(), 0600));

  const struct {
    const char* name;
    sim::WiFiSim* device;
    std::vector<std::string> target_args;
    std::string want_token;  // on every request that carried one
  } cases[] = {
      {"no --target", &configured, {}, "tok-configured-0123456789"},
      {"a remembered device", &known, {"--target", known.BaseURL()}, "tok-known-0123456789"},
      {"another device", &other, {"--target", other.BaseURL()}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"theme-pack", "install", "--pack", pack, "--skip-firmware-update"};
    args.insert(args.end(), c.target_args.begin(), c.target_args.end());
    const ProgramOutcome o = Run(args);
    ASSERT_EQ(0, o.status) << c.name << "\n" << o.out << o.err;
    EXPECT_EQ("/themes/u/theme.json", c.device->ActiveThemePath()) << c.name;
    // Requests without a token are skipped, so the loop alone would pass if none carried one. The
    // count closes that gap: a case that wants a token needs at least one request with it, and the
    // unknown device needs zero.
    size_t with_token = 0;
    for (const sim::LoggedRequest& r : c.device->Requests()) {
      if (!r.token) continue;
      ++with_token;
      EXPECT_EQ(c.want_token, *r.token) << c.name << " " << r.method << " " << r.path;
    }
    EXPECT_EQ(c.want_token.empty(), with_token == 0) << c.name;
    EXPECT_EQ(std::string::npos, o.out.find("tok-")) << "tokens are never printed\n" << o.out;
  }
}

}  // namespace
}  // namespace glowdeck::cli
