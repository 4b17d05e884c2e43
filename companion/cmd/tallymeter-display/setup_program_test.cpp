// `tallymeter-display setup` started as a separate process, as users run it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "dataprotect/dataprotect.hpp"
#include "program_run_test_support.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "service/task_config.hpp"
#include "setup_flow.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::setup {
namespace {

using cli::ProgramOutcome;

// A systemctl that logs its arguments, one call a line, and reports an
// active, enabled unit.
constexpr char kFakeSystemctl[] = R"(#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_LOG"
case "$*" in
  *" show "*) printf 'LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n' ;;
esac
exit 0
)";

// Gives each test its own home and a bin folder with the fake systemctl, all below one temporary
// folder. Tests then check what setup left there: config.json, the task configuration, the program
// copy and the log of systemctl calls.
class SetupProgramTest : public ::testing::Test {
 protected:
  SetupProgramTest() {
    (void)MakeDirs(dir_ / "bin", 0755);
    (void)MakeDirs(home(), 0700);
    (void)WriteFilePlain(dir_ / "bin/systemctl", kFakeSystemctl, 0755);
  }

  std::string home() const { return dir_ / "home"; }
  // Must agree with the XDG_CONFIG_HOME set in Env, or the checks would look in a different folder
  // from the program.
  std::string root() const { return home() + "/.config/tallymeter-display"; }
  std::string systemctl_log() const { return dir_ / "systemctl.log"; }
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    // A log that was not written reads as empty text and gives an empty list, so a run without
    // systemctl calls is not an error here.
    std::istringstream in(ReadFile(systemctl_log()).value_or(""));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // config.json as stored, tokens opened with the key the program made.
  runtimeconfig::Config StoredConfig() const {
    auto text = ReadFile(root() + "/config.json");
    // ASSERT cannot be used in a function that returns a value. The checks therefore record the
    // failure and go on with "{}" or a default Config.
    EXPECT_TRUE(text);
    dataprotect::KeyFileProtector key(home() + "/.local/share/tallymeter-display/keys/data-protection.key");
    auto config = runtimeconfig::Decode(text.value_or("{}"), key);
    EXPECT_TRUE(config);
    return config.value_or(runtimeconfig::Config{});
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // The temporary bin folder comes first in PATH, so the fake systemctl is found before a real
    // one, while ordinary tools still come from /usr/bin and /bin.
    std::vector<std::string> env{"HOME=" + home(), "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share", "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
                                 "LANG=C", "GLOWDECK_DISABLE_LAN_SCAN=1",
                                 "FAKE_SYSTEMCTL_LOG=" + systemctl_log(),
                                 "TALLYMETER_BIN=" + glowdeck::testing::FakeTallymeterPath()};
    // Sanitizer settings are copied over by name because the list is built from nothing. Unset
    // ones are skipped, as getenv returns null for them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // Extras are appended, not merged: a name already in the list would then appear twice.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  ProgramOutcome Setup(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "setup");
    // An empty env stands for the default Env(), so a test cannot ask for a truly empty
    // environment this way.
    return cli::RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args), env.empty() ? Env() : std::move(env),
                                std::chrono::seconds(60));
  }

  // Member initialisers run before the constructor body, so the folder is ready when the body
  // fills it.
  glowdeck::testing::TempDir dir_{"setup-program"};
};

TEST_F(SetupProgramTest, AnUnknownTransportPrintsTheFailedStepAndItsRecovery) {
  const ProgramOutcome o = Setup({"--transport", "serial"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("error: setup failed at validate-transport: unsupported transport \"serial\"\n"
            "recovery: use --transport wifi or --transport usb\n",
            o.err);
  // The comparison is exact: the heading and mode are printed before the transport is checked, and
  // nothing follows them on standard output.
  EXPECT_EQ("tallymeter-display setup\nMode: apply\n", o.out);
}

TEST_F(SetupProgramTest, WiFiApplyEndToEnd) {
  sim::WiFiSim device({.device_id = "GD-WIFI-0001", .token = "wifi-token-0123456789"});
  ASSERT_TRUE(device.Start());
  const std::string base = device.BaseURL();
  // The token travels inside the target's query. Later checks expect it to be split off: the plain
  // base address is stored as the target and the token is kept separately.
  const ProgramOutcome o = Setup({"--transport", "wifi", "--target", base + "/?token=wifi-token-0123456789", "--yes"});
  // Stops the test on failure, since all that follows reads files this run should have written.
  ASSERT_EQ(0, o.status) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("Glowdeck device: reachable at " + base + "\n")) << o.out;
  EXPECT_TRUE(o.out.ends_with("Background service: running\nSetup complete.\n"
                              "Re-run `tallymeter-display setup` anytime; it is safe and idempotent.\n"))
      << o.out;
  EXPECT_EQ(std::string::npos, o.out.find("wifi-token-0123456789")) << "the token is never printed";

  // config.json: the connection mode, the public target, the token sealed.
  const std::string text = ReadFile(root() + "/config.json").value_or("");
  // The raw text is searched first, because StoredConfig opens the token and would hide whether it
  // was stored in the clear.
  EXPECT_EQ(std::string::npos, text.find("wifi-token-0123456789")) << text;
  EXPECT_NE(std::string::npos, text.find("\"deviceToken\": \"glowdeck-protected:v1:")) << text;
  const runtimeconfig::Config c = StoredConfig();
  EXPECT_EQ("wifi", c.ConnectionMode);
  EXPECT_EQ(base, c.DeviceTarget);
  EXPECT_EQ("wifi-token-0123456789", c.DeviceToken);
  EXPECT_EQ("mini", c.Theme);
  struct stat st {};
  ASSERT_EQ(0, ::stat((root() + "/config.json").c_str(), &st));
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The task configuration and the program copy.
  const std::string installed = root() + "/bin/tallymeter-display";
  auto task = service::ReadTaskConfig(home(), service::kDefaultLabel);
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(installed, task->Executable);
  // The whole list is compared, order included. The target is the bare base address, so the token
  // does not end up on the daemon's command line.
  EXPECT_EQ((std::vector<std::string>{"daemon", "--interval", "30s", "--api-addr", "127.0.0.1:47832", "--transport",
                                      "wifi", "--target", base, "--last-good-max-age", "168h"}),
            task->Arguments);
  ASSERT_EQ(0, ::stat(installed.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  // The two fallbacks differ so that two failed reads cannot pass as equal files.
  EXPECT_EQ(ReadFile(TALLYMETER_DISPLAY_BIN).value_or("a"), ReadFile(installed).value_or("b"));

  // systemctl: install (reload, enable), start (enable, restart), status.
  const std::string unit = "com.tallymeter-display.daemon.service";
  // Install and start each enable the unit, hence the repeated line. There is a single show
  // because the fake reports an active unit at once, which ends the status checks on the first
  // try.
  EXPECT_EQ((std::vector<std::string>{"--user daemon-reload", "--user enable " + unit, "--user enable " + unit,
                                      "--user restart " + unit,
                                      "--user show " + unit + " --property=LoadState,ActiveState,UnitFileState"}),
            SystemctlCalls());
  EXPECT_TRUE(FileExists(home() + "/.config/systemd/user/" + unit));

  // Run again: the service is stopped first, the device kept.
  ::unlink(systemctl_log().c_str());
  // The fake appends to its log, so the old one was removed to leave just this run's calls. The
  // target has no token this time; setup has to reuse the stored one.
  const ProgramOutcome again = Setup({"--transport", "wifi", "--target", base});
  ASSERT_EQ(0, again.status) << again.out << again.err;
  const std::vector<std::string> calls = SystemctlCalls();
  // Guards the three index reads below; the calls after those are not checked.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ("--user show " + unit + " --property=LoadState,ActiveState,UnitFileState", calls[0]);
  EXPECT_EQ("--user disable " + unit, calls[1]);
  EXPECT_EQ("--user stop " + unit, calls[2]);
  EXPECT_EQ("wifi-token-0123456789", StoredConfig().DeviceToken);
}

// The cable device on a pty, named through TALLYMETER_DISPLAY_SERIAL_PORTS;
// the flash step answers from a fake, everything else is real.
TEST_F(SetupProgramTest, CableApplyAgainstTheSimulatedGlowdeck) {
  auto state = std::make_shared<sim::DeviceState>();
  state->UpdateIdentity([](sim::DeviceIdentity& id) {
    id.device_id = "gd-cable-0042";
    id.board = "esp8266-smalltv-st7789";
  });
  // Taken after the identity update, because the override is fixed text: an earlier copy would
  // still carry the old device id and board.
  auto hello = state->HelloJson();
  // An unpaired device with its pairing window open lets setup pair over the cable and obtain a
  // token.
  hello["capabilities"]["auth"] = {{"paired", false}, {"tokenHeader", "X-Glowdeck-Token"},
                                   {"pairingWindowOpen", true}, {"pairingWindowSeconds", 60}};
  state->set_hello_override(hello.dump());
  auto cable = sim::CableSim::Start(state);
  ASSERT_TRUE(cable) << cable.error().Message();
  auto requests = sim::CableRequests::Install(**cable);

  // Setup runs inside the test process here, so these variables are set in the process itself
  // instead of being passed through Env.
  glowdeck::testing::ScopedEnv ports("TALLYMETER_DISPLAY_SERIAL_PORTS", (*cable)->path());
  glowdeck::testing::ScopedEnv path("PATH", (dir_ / "bin") + ":/usr/bin:/bin");
  glowdeck::testing::ScopedEnv log("FAKE_SYSTEMCTL_LOG", systemctl_log());
  const std::string exe = dir_ / "tallymeter-display";
  // A real file is written because CopyFileAtomic has to open its source. The flash call is
  // answered by the runCommand fake below, so the script is not run for it.
  ASSERT_TRUE(WriteFilePlain(exe, "#!/bin/sh\nexit 0\n", 0755));

  std::ostringstream out;
  std::vector<std::string> flashed;
  Deps deps;
  deps.out = &out;
  deps.homeDir = [this]() -> Result<std::string> { return home(); };
  deps.executablePath = [&]() -> Result<std::string> { return exe; };
  deps.findTallymeter = []() -> Result<std::string> { return glowdeck::testing::FakeTallymeterPath(); };
  // Finds any program by name, so the preflight passes on a machine without PlatformIO.
  deps.lookPath = [](const std::string& program) -> Result<std::string> { return "/usr/bin/" + program; };
  deps.runCommand = [&](const Context& ctx, const std::string& dir, const std::string& program,
                        const std::vector<std::string>& args) -> service::RunOutput {
    // Just calls to the program itself are faked and recorded. The others run for real and reach
    // the fake systemctl through PATH.
    if (program == exe) {
      flashed.push_back(fmt::format("{}", fmt::join(args, " ")));
      return {"flashed", std::nullopt};
    }
    return RunSystemCommand(ctx, dir, program, args);
  };
  // No port is given, so ChoosePort takes the ordinary resolver and must find the simulated cable
  // by itself. The firmware environment is in upper case on purpose: the flash call below expects
  // lower case.
  Status st = RunWithDeps(Context::Background(), {.FirmwareEnv = "ESP8266_SMALLTV_ST7789"}, deps);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << out.str();

  EXPECT_EQ(std::vector<std::string>{"upgrade --port " + (*cable)->path() + " --firmware-env esp8266_smalltv_st7789"},
            flashed);
  const std::string text = out.str();
  // The later entries are wrapped in std::string because a braced list in a range-for needs one
  // element type. Each line is searched for separately, so their order is not checked.
  for (const std::string& line : {"Serial port: " + (*cable)->path() + "\n",
                                 std::string("Detected device board: esp8266-smalltv-st7789 (protocol=2)\n"),
                                 std::string("Cable pairing: ok\n"), std::string("Runtime config: deviceId=gd-cable-0042\n"),
                                 std::string("Background service: running\n")}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << text;
  }
  const runtimeconfig::Config c = runtimeconfig::Load(home()).value_or(runtimeconfig::Config{});
  // The configuration says "cable" for the transport that the daemon arguments call "usb".
  EXPECT_EQ("cable", c.ConnectionMode);
  EXPECT_EQ("gd-cable-0042", c.DeviceID);
  EXPECT_EQ(requests->token(), c.DeviceToken);
  auto task = service::ReadTaskConfig(home(), service::kDefaultLabel);
  ASSERT_TRUE(task);
  // Unlike the Wi-Fi task, this one has a 2s interval instead of 30s and no --target. The port is
  // not fixed in the arguments either.
  EXPECT_EQ((std::vector<std::string>{"daemon", "--interval", "2s", "--api-addr", "127.0.0.1:47832", "--transport",
                                      "usb", "--last-good-max-age", "168h"}),
            task->Arguments);
}

}  // namespace
}  // namespace glowdeck::setup
