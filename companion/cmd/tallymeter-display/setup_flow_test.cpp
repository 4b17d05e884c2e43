// The setup flow over a fake dependency record: every outside operation is
// a recording fake, so each row shows which steps ran and what was written.
#include "setup_flow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "companionapi/config_store.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/task_config.hpp"
#include "setup_internal.hpp"
#include "setup_steps.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::setup {
namespace {

using Calls = std::vector<std::string>;

// The service manager: records each operation; Status answers from a
// script (the last entry repeats).
struct FakeService {
  // Points at the fixture's own list, so service operations and the other fakes' entries land in
  // one sequence. A test can then check, for instance, that the service was stopped before the
  // port was read.
  Calls* calls;
  // Must hold at least one entry, because Status reads the front without a check. The default
  // describes a service that is enabled and running, both before setup and when it is polled after
  // the start.
  std::deque<service::StatusResult> statuses{{{.Enabled = true, .State = "running"}, std::nullopt}};
  // Keys are the names that Op records, so "stop" and "stop disable" fail separately. An entry for
  // "status" would have no effect: a failing status is scripted in statuses instead.
  std::map<std::string, Error> failures;  // operation -> its failure

  // Holds a reference to the script rather than a copy. The flow may ask for several managers in
  // one run, and each new one goes on where the last stopped in the status script and the call
  // list.
  class Manager final : public service::Manager {
   public:
    explicit Manager(FakeService& s) : s_(s) {}
    glowdeck::Status Install(const Context&) override { return Op("install"); }
    glowdeck::Status Start(const Context&) override { return Op("start"); }
    // This method's name hides the type Status inside the class, which is why the other methods
    // spell their return type as glowdeck::Status.
    service::StatusResult Status(const Context&) override {
      s_.calls->push_back("status");
      // Copied before the pop, which would destroy the entry. With two entries A and B, the calls
      // return A, B, B and so on, since the pop stops at one entry.
      service::StatusResult r = s_.statuses.front();
      if (s_.statuses.size() > 1) s_.statuses.pop_front();
      return r;
    }
    glowdeck::Status Stop(const Context&, bool disable) override { return Op(disable ? "stop disable" : "stop"); }
    glowdeck::Status Uninstall(const Context&) override { return Op("uninstall"); }

   private:
    glowdeck::Status Op(const std::string& name) {
      // Recorded before the failure is looked up, so an operation that fails still shows in the
      // call list.
      s_.calls->push_back(name);
      if (auto it = s_.failures.find(name); it != s_.failures.end()) return Fail(it->second);
      return Ok();
    }
    FakeService& s_;
  };
};

// The default board fits the default firmware environment, and the mode is the one USB setup
// accepts. No auth block is set, so setup does not pair; tests that want pairing add one to
// Capabilities.Auth.
protocol::DeviceHello CableHello(std::string id = "gd-0001", std::string board = "esp8266-smalltv-st7789") {
  protocol::DeviceHello h;
  h.Kind = "hello";
  h.ProtocolVersion = 2;
  h.DeviceID = std::move(id);
  h.Board = std::move(board);
  h.Capabilities.Transport.Mode = "cable";
  return h;
}

// Members are public: table rows arrange the fakes through a reference.
class SetupFlowTest : public ::testing::Test {
 public:
  // The program file must exist because setup copies it into the runtime folder. Only the home
  // folder is made, not the runtime root below it, so a test can prove that nothing was written by
  // checking that root() is absent.
  SetupFlowTest() {
    exe_ = dir_ / "tallymeter-display";
    (void)WriteFilePlain(exe_, "#!/bin/sh\nexit 0\n", 0755);
    (void)MakeDirs(home(), 0700);
  }

  std::string home() const { return dir_ / "home"; }
  std::string root() const { return runtimepaths::Root(home()); }

  // The lambdas capture the fixture and read its fields when called, so a test may change port_,
  // exe_ or missing_ after the record is made. withConfigLock stays empty here and gets its real
  // default, so configuration changes go through actual files under the temporary home.
  Deps MakeDeps() {
    Deps d;
    d.out = &out_;
    d.cwd = [this]() -> Result<std::string> { return dir_.path(); };
    d.executablePath = [this]() -> Result<std::string> { return exe_; };
    d.homeDir = [this]() -> Result<std::string> { return home(); };
    d.uid = [] { return 501; };
    // Records the port it was asked for but answers with port_. An entry "resolve " with nothing
    // after it means the caller named no port and the device had to be found.
    d.resolvePort = [this](const std::string& p) -> Result<std::string> {
      calls_.push_back("resolve " + p);
      return port_;
    };
    // Gives the explicit port back unchanged, so later entries carry the name the caller passed,
    // not port_. That tells the two ways of choosing a port apart.
    d.resolveRecoveryPort = [this](const std::string& p) -> Result<std::string> {
      calls_.push_back("resolve-recovery " + p);
      return p;
    };
    d.probePort = [this](const std::string& p) -> Status {
      calls_.push_back("probe " + p);
      if (probe_error_) return Fail(*probe_error_);
      return Ok();
    };
    // Scripted like the service statuses: entries are used up in order and the last one repeats,
    // so a single hello answers the reads both before and after a flash. An empty list makes the
    // read fail.
    d.readDeviceHello = [this](const std::string& p) -> Result<protocol::DeviceHello> {
      calls_.push_back("hello " + p);
      if (hellos_.empty()) return Fail(NewError("no hello"));
      auto h = hellos_.front();
      if (hellos_.size() > 1) hellos_.pop_front();
      return h;
    };
    d.pairCableDevice = [this](const Context&, const std::string& p, const std::string& id) -> Result<std::string> {
      calls_.push_back("pair " + p + " " + id);
      return std::string("cable-token-0123456789abcdef");
    };
    d.closeCableSender = [this] { ++closes_; };
    d.discoverWiFi = [this](const Context&, const std::vector<std::string>& candidates)
        -> Result<transport::WiFiDiscoveryResult> {
      calls_.push_back("discover " + fmt::format("{}", fmt::join(candidates, ",")));
      if (!discovered_) return Fail(NewError("no Glowdeck device found on local network"));
      return transport::WiFiDiscoveryResult{*discovered_, {}, "candidate"};
    };
    d.findTallymeter = []() -> Result<std::string> { return std::string("/usr/bin/tallymeter-cli"); };
    d.lookPath = [this](const std::string& program) -> Result<std::string> {
      // Programs named in missing_ count as not installed. The lookup itself is not recorded, so
      // exact call lists do not show dependency checks.
      if (missing_.contains(program)) return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", program));
      return "/usr/bin/" + program;
    };
    d.runCommand = [this](const Context&, const std::string&, const std::string& program,
                          const std::vector<std::string>& args) -> service::RunOutput {
      // The temporary folder makes the program's path unpredictable, so it is recorded as "<exe>"
      // and expected lists can stay literal.
      calls_.push_back(fmt::format("run {} {}", program == exe_ ? "<exe>" : program, fmt::join(args, " ")));
      return run_result_;
    };
    // A request for an unexpected home adds an entry to the call list, so the tests that compare
    // the whole list fail if the flow asks for the service of a different home.
    d.serviceForHome = [this](const std::string& h) {
      // "" is the user's home (the flash step asks so).
      if (!h.empty() && h != home()) calls_.push_back("service for other home " + h);
      return std::make_unique<FakeService::Manager>(service_);
    };
    // Returns at once and only counts, so the status polling runs through its full number of
    // attempts without real waiting.
    d.sleep = [this](const Context&, Duration) -> Status {
      ++sleeps_;
      return Ok();
    };
    return d;
  }

  Status Run(Options o) { return RunWithDeps(Context::Background(), o, MakeDeps()); }

  // The calls of the service manager only.
  Calls ServiceCalls() const {
    Calls out;
    for (const std::string& c : calls_) {
      // The prefix test lets both "stop" and "stop disable" through; the other operations have one
      // exact name each.
      if (c == "install" || c == "start" || c == "status" || c.starts_with("stop") || c == "uninstall") {
        out.push_back(c);
      }
    }
    return out;
  }
  bool CalledWithPrefix(std::string_view prefix) const {
    return std::any_of(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
  runtimeconfig::Config LoadConfig() const {
    auto c = runtimeconfig::Load(home());
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. A
    // failed load is reported and the test goes on with a default configuration.
    EXPECT_TRUE(c.has_value());
    return c ? *c : runtimeconfig::Config{};
  }

  glowdeck::testing::TempDir dir_{"setup-flow"};
  std::string exe_;
  std::ostringstream out_;
  Calls calls_;
  FakeService service_{&calls_};
  std::string port_ = "/dev/ttyACM7";
  std::deque<protocol::DeviceHello> hellos_{CableHello()};
  std::optional<Error> probe_error_;
  std::optional<std::string> discovered_;
  std::set<std::string> missing_;
  service::RunOutput run_result_;
  int closes_ = 0;
  int sleeps_ = 0;
};

TEST_F(SetupFlowTest, TransportIsNormalisedAndAnUnknownOneFailsWithoutACode) {
  // Mixed case and surrounding blanks are accepted, and the output shows the normalised name.
  // Validate-only keeps the run from writing anything.
  Options o{.Transport = " WiFi ", .ValidateOnly = true};
  ASSERT_TRUE(Run(o));
  EXPECT_NE(std::string::npos, out_.str().find("Launch agent transport: wifi\n"));

  auto bad = Run({.Transport = "serial"});
  ASSERT_FALSE(bad);
  // Shows the form of a step error: the step, the cause, then a recovery line. Steps with an error
  // code put it in brackets after the step name; this one has none, which the check of errcode::Of
  // confirms.
  EXPECT_EQ("setup failed at validate-transport: unsupported transport \"serial\"\n"
            "recovery: use --transport wifi or --transport usb",
            bad.error().Message());
  EXPECT_EQ("", errcode::Of(bad.error()));

  out_.str("");
  ASSERT_TRUE(Run({.SkipFlash = true, .ValidateOnly = true}));
  EXPECT_NE(std::string::npos, out_.str().find("Launch agent transport: usb\nSetup preflight: ok\n"));
}

TEST_F(SetupFlowTest, ValidateOnlyOverTheCableChecksEverythingAndChangesNothing) {
  // Both flags are set on purpose: the expected text names validate-only as the mode and holds no
  // dry-run line, so ValidateOnly wins.
  ASSERT_TRUE(Run({.ValidateOnly = true, .DryRun = true}));
  EXPECT_EQ("tallymeter-display setup\n"
            "Mode: validate-only\n"
            "Launch agent transport: usb\n"
            "Setup preflight: ok\n"
            "Tallymeter CLI: /usr/bin/tallymeter-cli\n"
            "Serial port: /dev/ttyACM7\n"
            "Detected device board: esp8266-smalltv-st7789 (protocol=2)\n"
            "Repository: not found (release firmware flash does not require it)\n"
            "Firmware environment: esp8266_smalltv_st7789\n"
            "Release firmware flash: validated (validate-only)\n"
            "Validation complete. No changes applied.\n",
            out_.str());
  // The empty port goes through the resolver, the port is probed, and one hello supplies the board
  // that is checked against the firmware environment. The service manager is not asked, not even
  // for its status.
  EXPECT_EQ((Calls{"resolve ", "probe /dev/ttyACM7", "hello /dev/ttyACM7"}), calls_);
  EXPECT_FALSE(FileExists(root()));
}

TEST_F(SetupFlowTest, DryRunPrintsWhatItWouldChange) {
  ASSERT_TRUE(Run({.Transport = "wifi", .Target = "http://10.0.0.9/?token=secret", .Theme = "crt", .DryRun = true}));
  const std::string root_dir = root();
  EXPECT_EQ("tallymeter-display setup\n"
            "Mode: dry-run\n"
            "Glowdeck setup uses WiFi. USB-C only powers the customer device; no USB serial port is expected.\n"
            "Launch agent transport: wifi\n"
            "Launch agent target: http://10.0.0.9\n"
            "Setup preflight: ok\n"
            "Tallymeter CLI: /usr/bin/tallymeter-cli\n"
            "Firmware flash: skipped (--skip-flash)\n"
            "Dry-run: would install companion binary to " + root_dir + "/bin/tallymeter-display\n"
            "Dry-run: would ensure backup dir " + root_dir + "/backups\n"
            "Dry-run: would apply runtime theme setting \"crt\"\n"
            "Dry-run: would configure LaunchAgent for WiFi target http://10.0.0.9\n"
            "Dry-run: would write background service configuration " + root_dir +
                "/service/com.tallymeter-display.daemon.json\n"
            "Dry-run complete. No changes applied.\n",
            out_.str());
  // Not even discovery runs in a WiFi dry-run, so the printed target is the one that was given,
  // without asking the network.
  EXPECT_TRUE(calls_.empty()) << fmt::format("{}", fmt::join(calls_, "; "));
  EXPECT_FALSE(FileExists(root()));

  out_.str("");
  ASSERT_TRUE(Run({.SkipFlash = true, .DryRun = true}));
  EXPECT_EQ(std::string::npos, out_.str().find("theme setting"));
  EXPECT_NE(std::string::npos, out_.str().find("Dry-run: would configure identity-resolved Cable mode\n"));
}

TEST_F(SetupFlowTest, CableApplyFlashesReadsPairsAndStartsTheService) {
  hellos_ = {CableHello("gd-0001")};
  // An auth block in the hello is what makes setup pair the device. The list holds this one entry,
  // so the read after the flash sees the same block and device id.
  hellos_.front().Capabilities.Auth = protocol::AuthCapabilities{};
  ASSERT_TRUE(Run({.Port = "/dev/ttyUSB3", .Theme = "CRT"})) << out_.str();
  // The order matters. The state of the service is read first, to be able to restore it, and the
  // service is stopped before the port is opened. The hello is read again after the flash, and
  // pairing uses that identity. The service is installed and started last, when its configuration
  // exists. An explicit port that is about to be flashed is not probed.
  EXPECT_EQ((Calls{"status", "stop disable", "resolve-recovery /dev/ttyUSB3", "hello /dev/ttyUSB3", "stop",
                   "run <exe> upgrade --port /dev/ttyUSB3 --firmware-env esp8266_smalltv_st7789",
                   "hello /dev/ttyUSB3", "pair /dev/ttyUSB3 gd-0001", "stop disable", "install", "start", "status"}),
            calls_);
  const runtimeconfig::Config c = LoadConfig();
  EXPECT_EQ("cable", c.ConnectionMode);
  EXPECT_EQ("gd-0001", c.DeviceID);
  EXPECT_EQ("cable-token-0123456789abcdef", c.DeviceToken);
  EXPECT_EQ("crt", c.Theme);
  auto task = service::ReadTaskConfig(home(), service::kDefaultLabel);
  ASSERT_TRUE(task);
  // The service is pointed at the installed copy, not at the program that ran setup, so it does
  // not depend on where that program lies.
  EXPECT_EQ(root() + "/bin/tallymeter-display", task->Executable);
  // No port appears here although the caller named /dev/ttyUSB3: over USB the daemon finds the
  // device by its stored identity, so a port that is renumbered later does no harm. The interval
  // is 2s over USB and 30s over WiFi.
  EXPECT_EQ((std::vector<std::string>{"daemon", "--interval", "2s", "--api-addr", "127.0.0.1:47832", "--transport",
                                      "usb", "--last-good-max-age", "168h"}),
            task->Arguments);
  const std::string text = out_.str();
  for (const char* line : {"Serial probe: skipped (flash step verifies port access)\n", "Firmware flash: ok\n",
                           "Cable pairing: ok\n", "Runtime config: connectionMode=cable\n",
                           "Runtime config: theme=crt\n", "Runtime config: deviceId=gd-0001\n",
                           "Launch agent serial mode: identity-resolved\n", "Background service: running\n",
                           "Setup complete.\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << text;
  }
  EXPECT_EQ(std::string::npos, text.find("cable-token")) << "the token is never printed";
}

TEST_F(SetupFlowTest, SkipFlashReusesTheFirstIdentityOrReadsItAgain) {
  hellos_ = {CableHello("gd-0001")};
  ASSERT_TRUE(Run({.SkipFlash = true})) << out_.str();
  // The first hello already names the device and nothing was flashed since, so one read is enough.
  // A run that flashes reads the hello twice.
  EXPECT_EQ(1, std::count_if(calls_.begin(), calls_.end(), [](auto& c) { return c.starts_with("hello"); }));
  EXPECT_TRUE(CalledWithPrefix("probe"));
  EXPECT_FALSE(CalledWithPrefix("run"));
  EXPECT_FALSE(CalledWithPrefix("pair")) << "no auth block, no pairing";
  EXPECT_EQ("", LoadConfig().DeviceToken);

  // Without a device id in the first hello, a second read must bring one.
  calls_.clear();
  // Neither entry has an id, so the second read fails to supply one as well. The count of two
  // below shows that setup tried again before giving up.
  hellos_ = {CableHello(""), CableHello("")};
  auto failed = Run({.SkipFlash = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ("setup failed at read-cable-identity: device hello did not include deviceId\n"
            "recovery: keep the flashed Glowdeck connected by Cable and rerun setup",
            failed.error().Message());
  EXPECT_EQ(2, std::count_if(calls_.begin(), calls_.end(), [](auto& c) { return c.starts_with("hello"); }));
}

// Each row breaks one condition and compares the whole message, so the step name, the error code,
// the cause and the recovery text are all fixed by it. Most rows use validate-only to reach the
// check without applying anything.
TEST_F(SetupFlowTest, StepFailuresOfTheCable) {
  struct Case {
    std::string name;
    std::function<void(SetupFlowTest&)> arrange;
    Options options;
    std::string want;
  };
  const Case cases[] = {
      {"a hello in WiFi mode",
       [](SetupFlowTest& t) {
         t.hellos_ = {CableHello()};
         t.hellos_.front().Capabilities.Transport.Mode = "wifi";
       },
       {.SkipFlash = true},
       "setup failed at validate-connection-mode: Glowdeck is in wifi mode; USB setup cannot switch WiFi to Cable\n"
       "recovery: switch to USB-C in Glowdeck Control Center, then rerun setup"},
      {"the other board", [](SetupFlowTest& t) { t.hellos_ = {CableHello("gd-1", "esp32-lilygo-t-display-s3")}; },
       {.ValidateOnly = true},
       "setup failed at unsupported-hardware [setup/unsupported-hardware]: device board "
       "\"esp32-lilygo-t-display-s3\" is incompatible with firmware env \"esp8266_smalltv_st7789\"\n"
       "recovery: select a matching --firmware-env for the connected board or connect the expected hardware"},
      {"an unknown firmware env over WiFi", [](SetupFlowTest&) {},
       {.Transport = "wifi", .FirmwareEnv = "esp32_generic", .ValidateOnly = true},
       "setup failed at validate-firmware-env: unsupported firmware environment \"esp32_generic\"\n"
       "recovery: use esp8266_smalltv_st7789 (default) or lilygo_t_display_s3"},
      {"no port", [](SetupFlowTest& t) { t.port_ = " "; }, {.ValidateOnly = true},
       "setup failed at select-port [setup/select-port]: identity resolver returned an empty serial port\n"
       "recovery: connect exactly one Cable Glowdeck and retry"},
      {"a failed probe", [](SetupFlowTest& t) { t.probe_error_ = NewError("open /dev/ttyACM7: busy"); },
       {.ValidateOnly = true},
       "setup failed at serial-probe [setup/serial-probe]: open /dev/ttyACM7: busy\n"
       "recovery: disconnect and reconnect the board, check cable quality, then rerun setup"},
      {"no pio", [](SetupFlowTest& t) { t.missing_ = {"pio"}; }, {.ValidateOnly = true},
       "setup failed at dependency-preflight [setup/dependency-preflight]: missing dependency \"pio\": flashes "
       "downloaded Glowdeck release firmware over USB (exec: \"pio\": executable file not found in $PATH)\n"
       "recovery: install PlatformIO CLI with `python3 -m pip install --user platformio`, ensure `pio` is in PATH, "
       "then rerun setup"},
      {"no systemctl", [](SetupFlowTest& t) { t.missing_ = {"systemctl"}; }, {.SkipFlash = true},
       "setup failed at dependency-preflight [setup/dependency-preflight]: missing dependency \"systemctl\": "
       "registers the per-user Glowdeck systemd service (exec: \"systemctl\": executable file not found in $PATH)\n"
       "recovery: install systemd and run setup as your normal logged-in user (no administrator required)"},
      {"the flash child fails",
       [](SetupFlowTest& t) { t.run_result_ = {"line1\nA fatal error occurred: Could not open port\n", NewError("exit status 1")}; },
       {},
       "setup failed at flash-firmware [setup/flash-firmware]: exit status 1\n"
       "recovery: ensure no process holds /dev/ttyACM7, run `tallymeter-display service stop`, then rerun setup\n"
       "output:\nline1\nA fatal error occurred: Could not open port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves the whole table, so what a row may have changed is put back before the
    // next row arranges its own fault. Otherwise the missing pio of one row would hide the failure
    // another row expects.
    hellos_ = {CableHello()};
    port_ = "/dev/ttyACM7";
    probe_error_.reset();
    missing_.clear();
    run_result_ = {};
    c.arrange(*this);
    auto r = Run(c.options);
    ASSERT_FALSE(r);
    // In the last row the child's output follows the recovery text under "output:", without its
    // trailing newline, while its exit error is the cause on the first line.
    EXPECT_EQ(c.want, r.error().Message());
  }
}

TEST_F(SetupFlowTest, AProbeThatOnlyFailsToCloseOrIsSkippedIsAWarning) {
  // The error code alone makes the difference: a plain probe error ends a validate-only run, but
  // one with this close-timeout code becomes a warning, since the port did open.
  probe_error_ = Error(std::make_shared<StepError>("x", std::nullopt, "", "", "transport/serial-close-timeout"));
  ASSERT_TRUE(Run({.ValidateOnly = true}));
  EXPECT_NE(std::string::npos, out_.str().find("warning: serial probe close timed out ("));
  // The same kind of error that stops a run which would flash is only a warning here, because with
  // SkipFlash the run need not write firmware through the port.
  probe_error_ = NewError("gone");
  ASSERT_TRUE(Run({.SkipFlash = true, .ValidateOnly = true}));
  EXPECT_NE(std::string::npos, out_.str().find("warning: serial probe failed (gone); continuing because --skip-flash\n"));
}

// The status read at the start decides how a failed run is undone: an enabled service is started
// again, a disabled one is stopped and disabled, and one that was not loaded is uninstalled. The
// first error stays in front, and a failure of the undoing is added on a new line.
TEST_F(SetupFlowTest, TheServiceComesBackAsItWasWhenSetupFails) {
  struct Case {
    std::string name;
    service::ServiceStatus before;
    std::string failing;  // the operation made to fail
    std::string restore_failure;
    Calls want_tail;
    std::string want_error_start;
  };
  const Case cases[] = {
      {"enabled before, copy fails: started again", {.Enabled = true, .State = "running"}, "copy", "",
       {"start"}, "setup failed at install-binary"},
      {"not installed, never runs: uninstalled", {.Enabled = false, .State = "not-loaded"}, "verify", "",
       {"install", "start", "status", "status", "status", "status", "status", "status", "status", "status", "status",
        "status", "uninstall"},
       "setup failed at launchagent-verify"},
      {"disabled before, start fails: stopped and disabled", {.Enabled = false, .State = "disabled"}, "start", "",
       {"install", "start", "stop disable"}, "setup failed at launchagent-kickstart"},
      {"the restore fails too", {.Enabled = true, .State = "stopped"}, "copy", "start",
       {"start"}, "setup failed at install-binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    service_.failures.clear();
    // The first entry answers the query for the earlier state. With no second entry it also
    // answers later polls, but the rows that fail at the copy or the start end before polling.
    service_.statuses = {{c.before, std::nullopt}};
    // The first query uses up the earlier state, then this entry repeats, so ten polls in a row
    // see a stopped service and the verification fails.
    if (c.failing == "verify") service_.statuses.push_back({{.Enabled = true, .State = "stopped", .Raw = "x"}, std::nullopt});
    if (c.failing == "start") service_.failures.emplace("start", NewError("unit failed"));
    // The copy fails before setup reaches its own start, so this failure can only hit the start
    // made while restoring.
    if (c.restore_failure == "start") service_.failures.emplace("start", NewError("restart refused"));
    const std::string saved_exe = exe_;
    // The fake executablePath reads exe_ when called, so pointing it at a file that does not exist
    // makes the copy step fail. The real path is put back right after the run for the following
    // rows.
    if (c.failing == "copy") exe_ = dir_ / "missing-exe";
    auto r = Run({.SkipFlash = true});
    exe_ = saved_exe;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want_error_start)) << r.error().Message();
    Calls got = ServiceCalls();
    ASSERT_GE(got.size(), c.want_tail.size());
    // Only the end of the list is compared, because it holds the part that differs between rows:
    // what ran up to the failure and how it was undone.
    EXPECT_EQ(c.want_tail, Calls(got.end() - static_cast<long>(c.want_tail.size()), got.end()));
    if (!c.restore_failure.empty()) {
      EXPECT_NE(std::string::npos, r.error().Message().find("\nrestore previous background service: restart refused"))
          << r.error().Message();
    } else {
      EXPECT_EQ(std::string::npos, r.error().Message().find("restore previous"));
    }
  }
  // The counter is not reset between rows, so this is the total for the table. It also shows that
  // only the verification row waits, and that there is no pause after the tenth check.
  EXPECT_EQ(9, sleeps_) << "nine pauses between ten status checks";
}

// --no-service: the device is paired and the runtime configured, but the
// service manager is never asked anything and need not be installed; a
// failure later on has no service to restore either.
TEST_F(SetupFlowTest, NoServiceConfiguresTheDeviceAndLeavesTheServiceAlone) {
  // Neither tool is needed here: pio only serves flashing, which is skipped, and systemctl only
  // serves the background service. With SkipFlash alone a missing systemctl ends the run, as the
  // table of step failures shows.
  missing_ = {"systemctl", "pio"};
  // The board must fit the firmware environment given in the options even though nothing is
  // flashed, so both name the same hardware.
  hellos_ = {CableHello("gd-0001", "esp32-lilygo-t-display-s3")};
  hellos_.front().Capabilities.Auth = protocol::AuthCapabilities{};
  ASSERT_TRUE(Run({.SkipFlash = true, .FirmwareEnv = "lilygo_t_display_s3", .NoService = true})) << out_.str();
  EXPECT_EQ((Calls{"resolve ", "probe /dev/ttyACM7", "hello /dev/ttyACM7", "pair /dev/ttyACM7 gd-0001"}), calls_);
  const runtimeconfig::Config c = LoadConfig();
  EXPECT_EQ("cable", c.ConnectionMode);
  EXPECT_EQ("gd-0001", c.DeviceID);
  EXPECT_EQ("cable-token-0123456789abcdef", c.DeviceToken);
  // The program is still copied into the runtime folder; only the task configuration of the
  // service is left out.
  EXPECT_TRUE(FileExists(root() + "/bin/tallymeter-display"));
  EXPECT_FALSE(FileExists(service::TaskConfigPath(home(), service::kDefaultLabel)));
  EXPECT_TRUE(out_.str().ends_with("Launch agent serial mode: identity-resolved\n"
                                   "Background service: not installed (--no-service); run `tallymeter-display "
                                   "daemon` to show usage\n"
                                   "Setup complete.\n"))
      << out_.str();

  out_.str("");
  ASSERT_TRUE(Run({.SkipFlash = true, .FirmwareEnv = "lilygo_t_display_s3", .DryRun = true, .NoService = true}));
  EXPECT_EQ(std::string::npos, out_.str().find("background service")) << out_.str();

  calls_.clear();
  const std::string saved_exe = exe_;
  // A failure after the device was paired: with a managed service this would start a restore, so
  // the empty list of service calls below shows that none is tried.
  exe_ = dir_ / "missing-exe";
  auto failed = Run({.SkipFlash = true, .FirmwareEnv = "lilygo_t_display_s3", .NoService = true});
  exe_ = saved_exe;
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("setup failed at install-binary")) << failed.error().Message();
  EXPECT_TRUE(ServiceCalls().empty()) << fmt::format("{}", fmt::join(ServiceCalls(), "; "));
}

TEST_F(SetupFlowTest, WiFiApplyFollowsTheDeviceToItsNewAddress) {
  discovered_ = "http://10.0.0.42";
  ASSERT_TRUE(Run({.Transport = "wifi", .Target = "10.0.0.9/?token=tok-123"})) << out_.str();
  // Discovery is the first recorded operation, so the address is settled before the service is
  // touched.
  EXPECT_EQ("discover http://10.0.0.9", calls_.front());
  EXPECT_NE(std::string::npos,
            out_.str().find("Glowdeck device: discovered at http://10.0.0.42; using this instead of http://10.0.0.9\n"));
  const runtimeconfig::Config c = LoadConfig();
  EXPECT_EQ("wifi", c.ConnectionMode);
  EXPECT_EQ("http://10.0.0.42", c.DeviceTarget);
  EXPECT_EQ("tok-123", c.DeviceToken);
  EXPECT_EQ("mini", c.Theme);
  auto task = service::ReadTaskConfig(home(), service::kDefaultLabel);
  ASSERT_TRUE(task);
  // The address found replaces the one given, and the token is left out of the arguments: it is
  // stored in the runtime configuration only.
  EXPECT_EQ((std::vector<std::string>{"daemon", "--interval", "30s", "--api-addr", "127.0.0.1:47832", "--transport",
                                      "wifi", "--target", "http://10.0.0.42", "--last-good-max-age", "168h"}),
            task->Arguments);

  // Discovery failing only warns; the given target is kept.
  discovered_.reset();
  out_.str("");
  ASSERT_TRUE(Run({.Transport = "wifi", .Target = "http://10.0.0.9"}));
  EXPECT_NE(std::string::npos, out_.str().find("warning: Glowdeck auto-discovery did not find a stable IP (no Glowdeck "
                                               "device found on local network). Continuing with http://10.0.0.9.\n"));
  EXPECT_EQ("http://10.0.0.9", LoadConfig().DeviceTarget);
}

TEST_F(SetupFlowTest, WiFiSetupAgainstACableConfigurationIsRefused) {
  runtimeconfig::Config c;
  c.ConnectionMode = "cable";
  ASSERT_TRUE(runtimeconfig::Save(home(), c));
  // Even a run that changes nothing is refused, because the stored mode is checked before the
  // modes of running part ways.
  auto r = Run({.Transport = "wifi", .ValidateOnly = true});
  ASSERT_FALSE(r);
  EXPECT_EQ("setup failed at validate-connection-mode: Glowdeck must confirm the Cable-to-WiFi transition before the "
            "host switches to WiFi\nrecovery: switch connection mode in Glowdeck Control Center before running setup",
            r.error().Message());
  // With no mode stored and this flag clear, both transports are accepted, as the other tests show
  // on a fresh home. Setting the flag makes the two differ.
  c.ConnectionMode = "";
  c.CableAutoBindDisabled = true;
  EXPECT_FALSE(ValidateRuntimeConnectionModeConfig("wifi", c));
  EXPECT_TRUE(ValidateRuntimeConnectionModeConfig("cable", c));
}

TEST_F(SetupFlowTest, RuntimeConfigurationChanges) {
  // MakeDeps leaves withConfigLock empty, and calling an empty std::function throws. Calling a
  // step directly skips RunWithDeps, so the defaults have to be filled in here.
  const Deps deps = WithDefaults(MakeDeps());
  // Returns the status together with the lines printed by that one call. The calls below build on
  // each other: each starts from the file the previous one saved, so their order matters.
  const auto apply = [&](std::string_view theme, std::string_view transport, std::string_view target,
                         std::string_view id, std::string_view token) {
    std::ostringstream lines;
    Status st = ApplyRuntimeConfig(deps, home(), theme, transport, target, id, token, &lines);
    return std::pair{std::move(st), lines.str()};
  };
  // New install: theme defaults to mini.
  auto [st, lines] = apply("", "usb", "", "GD-1", "tok-aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(st);
  EXPECT_EQ("Runtime config: connectionMode=cable\nRuntime config: theme=mini (default)\n"
            "Runtime config: deviceId=GD-1\n",
            lines);
  // The same device again without a token keeps the stored one; a theme
  // of none clears the override.
  std::tie(st, lines) = apply(" NONE ", "usb", "", "gd-1", "");
  ASSERT_TRUE(st);
  // GD-1 and gd-1 count as the same device, so the token stays, yet the new spelling is stored and
  // reported. The connection mode was already cable, so it has no line.
  EXPECT_EQ("Runtime config: cleared theme override\nRuntime config: deviceId=gd-1\n", lines);
  EXPECT_EQ("tok-aaaaaaaaaaaaaaaa", LoadConfig().DeviceToken);
  // A different device clears the token.
  std::tie(st, lines) = apply("classic", "usb", "", "gd-2", "");
  ASSERT_TRUE(st);
  // The token stored for gd-1 is of no use to gd-2. It is dropped although the call brought no new
  // one, so the device would have to be paired again.
  EXPECT_EQ("", LoadConfig().DeviceToken);
  EXPECT_EQ("classic", LoadConfig().Theme);
  // An unknown theme fails before anything is saved.
  const std::string before = *ReadFile(runtimeconfig::ConfigPath(home()));
  // The call also brings a new device id, so an unchanged file proves that a bad theme leaves no
  // partial change behind.
  std::tie(st, lines) = apply("neon", "usb", "", "gd-3", "");
  ASSERT_FALSE(st);
  EXPECT_EQ("unsupported theme \"neon\"", st.error().Message());
  EXPECT_EQ(before, *ReadFile(runtimeconfig::ConfigPath(home())));
  // Nothing to change: the file is not written again.
  struct stat st_before {};
  ASSERT_EQ(0, ::stat(runtimeconfig::ConfigPath(home()).c_str(), &st_before));
  // Renaming a file away and back keeps its inode, so this does not disturb the comparison at the
  // end. A save that put a new file in place would show a different inode.
  ASSERT_TRUE(::rename(runtimeconfig::ConfigPath(home()).c_str(), (dir_ / "moved").c_str()) == 0);
  ASSERT_TRUE(::rename((dir_ / "moved").c_str(), runtimeconfig::ConfigPath(home()).c_str()) == 0);
  std::tie(st, lines) = apply("", "usb", "", "", "");
  ASSERT_TRUE(st);
  // Empty values mean keep: the theme stays classic and the id stays gd-2. The default of mini is
  // not applied, since a theme is already stored.
  EXPECT_EQ("", lines);
  struct stat st_after {};
  ASSERT_EQ(0, ::stat(runtimeconfig::ConfigPath(home()).c_str(), &st_after));
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
}

TEST_F(SetupFlowTest, AChangeSavedBetweenTheCheckAndTheWriteSurvives) {
  // The flow loads the configuration early for its mode check; another
  // writer then changes it before setup writes its own fields.
  Deps deps = MakeDeps();
  auto discover = deps.discoverWiFi;
  // Discovery serves as the hook because it runs after the early load of the configuration and
  // before setup writes its own fields.
  deps.discoverWiFi = [&](const Context& ctx, const std::vector<std::string>& candidates) {
    EXPECT_TRUE(runtimeconfig::WithConfigLock(home(), [&]() -> Status {
      auto c = runtimeconfig::Load(home());
      if (!c) return Fail(c.error());
      // A field that setup does not set itself. If setup saved the copy it had loaded early, the
      // 60 would be overwritten by the old value.
      c->DisplayRotateSeconds = 60;
      return runtimeconfig::Save(home(), *c);
    }));
    return discover(ctx, candidates);
  };
  ASSERT_TRUE(RunWithDeps(Context::Background(), {.Transport = "wifi", .Target = "http://10.0.0.9"}, deps));
  const runtimeconfig::Config c = LoadConfig();
  EXPECT_EQ(60, c.DisplayRotateSeconds);
  EXPECT_EQ("http://10.0.0.9", c.DeviceTarget);
}

TEST_F(SetupFlowTest, AConcurrentChangeUnderTheLockIsNeverLost) {
  // Another thread keeps doing load-change-save under the lock while setup
  // applies; every one of its changes and setup's own must survive.
  std::atomic<bool> done{false};
  std::atomic<int64_t> writes{0};
  std::thread other([&] {
    while (!done.load()) {
      (void)runtimeconfig::WithConfigLock(home(), [&]() -> Status {
        auto c = runtimeconfig::Load(home());
        if (!c) return Fail(c.error());
        // Each write stores the number it will have once it is saved: the first stores p1, the
        // second p2. Only this thread raises the counter, so the number cannot move between here
        // and the save.
        c->ProviderDisplay = runtimeconfig::ProviderDisplayConfig{"fixed", {fmt::format("p{}", writes.load() + 1)}};
        if (auto saved = runtimeconfig::Save(home(), *c); !saved) return saved;
        writes.fetch_add(1);
        return Ok();
      });
    }
  });
  Deps deps = MakeDeps();
  // Let the other writer get in many times while setup runs.
  auto base_discover = deps.discoverWiFi;
  // Holds setup back until the other thread has saved 20 times, so the two are surely running side
  // by side when setup comes to its own write.
  deps.discoverWiFi = [&](const Context& ctx, const std::vector<std::string>& candidates) {
    while (writes.load() < 20) std::this_thread::yield();
    return base_discover(ctx, candidates);
  };
  Status st = RunWithDeps(Context::Background(), {.Transport = "wifi", .Target = "http://10.0.0.9/?token=t-1"}, deps);
  // One write may already have loaded the file when setup returned. Waiting for two more makes
  // sure that at least one full load and save began afterwards, and it must carry setup's fields
  // along.
  const int64_t before_stop = writes.load();
  while (writes.load() < before_stop + 2) std::this_thread::yield();
  done = true;
  other.join();
  // Checked only after the join: a failed ASSERT returns at once, and destroying a thread that was
  // not joined ends the whole test program.
  ASSERT_TRUE(st) << st.error().Message();
  const runtimeconfig::Config c = LoadConfig();
  ASSERT_TRUE(c.ProviderDisplay);
  // The counter rises only after a successful save and no longer moves after the join, so after 40
  // writes, for example, the file must name p40.
  EXPECT_EQ(std::vector<std::string>{fmt::format("p{}", writes.load())}, c.ProviderDisplay->ProviderIDs);
  EXPECT_EQ("http://10.0.0.9", c.DeviceTarget);
  EXPECT_EQ("t-1", c.DeviceToken);
  EXPECT_EQ("wifi", c.ConnectionMode);
}

TEST_F(SetupFlowTest, TheStatusWaitEndsWithTheLastFailureOrTheLastStatusText) {
  const Deps deps = WithDefaults(MakeDeps());
  // The single entry repeats, so every poll reports the error along with its state. When the polls
  // run out, that error becomes the cause of the failed step.
  service_.statuses = {{{.State = "unknown"}, NewError("inspect failed")}};
  auto r = ReloadLaunchAgent(Context::Background(), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ("setup failed at launchagent-verify [setup/launchagent-verify]: inspect failed\n"
            "recovery: inspect daemon.err.log and run tallymeter-display service status",
            r.error().Message());

  std::string raw;
  for (int i = 1; i <= 25; ++i) raw += fmt::format("line {}\n", i);
  service_.statuses = {{{.State = "stopped", .Raw = raw}, std::nullopt}};
  r = ReloadLaunchAgent(Context::Background(), deps);
  ASSERT_FALSE(r);
  const auto* step = As<StepError>(r.error());
  ASSERT_NE(nullptr, step);
  EXPECT_EQ("launch agent not in running/waiting state", step->Err->Message());
  EXPECT_TRUE(step->Output.starts_with("line 6\n")) << step->Output;
  EXPECT_TRUE(step->Output.ends_with("line 25")) << step->Output;
}

TEST_F(SetupFlowTest, TheProgramCopyIsAtomicExecutableAndSkippedForItself) {
  auto installed = InstallBinaryForPlatform(exe_, home());
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(root() + "/bin/tallymeter-display", *installed);
  struct stat st {};
  ASSERT_EQ(0, ::stat(installed->c_str(), &st));
  // The mask removes the file type bits that st_mode also holds, leaving the permissions to
  // compare.
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ(*ReadFile(exe_), *ReadFile(*installed));
  // Run from the installed copy: nothing is copied (the inode stays).
  const ino_t inode = st.st_ino;
  ASSERT_TRUE(InstallBinaryForPlatform(*installed, home()));
  ASSERT_EQ(0, ::stat(installed->c_str(), &st));
  EXPECT_EQ(inode, st.st_ino);
  EXPECT_FALSE(CopyFileAtomic(dir_ / "nope", dir_ / "dest", 0755));
  // A failed copy must not leave an empty or partial file behind that could be taken for an
  // installed program.
  EXPECT_FALSE(FileExists(dir_ / "dest"));
}

TEST_F(SetupFlowTest, RecoveryScriptsComeOnlyFromTheNamedFolderOrTheProgramsCheckout) {
  // A checkout around the working folder is not used.
  ASSERT_TRUE(MakeDirs(dir_ / "repo/firmware_esp32", 0755));
  ASSERT_TRUE(MakeDirs(dir_ / "repo/companion", 0755));
  ASSERT_TRUE(MakeDirs(dir_ / "repo/scripts", 0755));
  for (const char* f : {"repo/firmware_esp32/platformio.ini", "repo/companion/CMakeLists.txt",
                        "repo/scripts/esp8266-restore.sh", "repo/scripts/esp8266-backup.sh"}) {
    ASSERT_TRUE(WriteFilePlain(dir_ / f, "x"));
  }
  Deps deps = MakeDeps();
  // Puts the working folder inside a complete checkout while the program lies outside it, which
  // separates the two places a checkout could be looked for.
  deps.cwd = [this]() -> Result<std::string> { return dir_ / "repo/scripts"; };
  ASSERT_TRUE(RunWithDeps(Context::Background(), {.SkipFlash = true}, deps));
  EXPECT_NE(std::string::npos,
            out_.str().find("Recovery restore script: not installed (repository scripts unavailable)\n"));
  // Proves that the made-up tree is recognised as a checkout from this very folder, so the scripts
  // were left out by choice and not because the tree was incomplete.
  EXPECT_EQ(dir_ / "repo", WalkUpToRepositoryRoot(dir_ / "repo/scripts"));

  // The program inside the checkout: its scripts are installed, and the
  // line says where from.
  out_.str("");
  ASSERT_TRUE(MakeDirs(dir_ / "repo/build", 0755));
  ASSERT_TRUE(WriteFilePlain(dir_ / "repo/build/td", "#!/bin/sh\n", 0755));
  // The program now lies below the checkout while the working folder is the plain temporary one,
  // so the scripts can only have been found from the program's path.
  exe_ = dir_ / "repo/build/td";
  ASSERT_TRUE(Run({.SkipFlash = true}));
  EXPECT_NE(std::string::npos, out_.str().find("Recovery restore script: " + root() +
                                               "/scripts/esp8266-restore.sh (copied from " + dir_.path() +
                                               "/repo/scripts)\n"))
      << out_.str();
  struct stat st {};
  ASSERT_EQ(0, ::stat((root() + "/scripts/esp8266-backup.sh").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
}

TEST_F(SetupFlowTest, TheUsageToolIsNeverInstalledHere) {
  Deps deps = MakeDeps();
  deps.findTallymeter = []() -> Result<std::string> { return Fail(NewError("tallymeter-cli not found")); };
  auto r = RunWithDeps(Context::Background(), {.SkipFlash = true}, deps);
  ASSERT_FALSE(r);
  // The recovery text is taken from the default for the error code, so the test follows that table
  // rather than repeating its wording.
  EXPECT_EQ("setup failed at tallymeter-validate [setup/tallymeter-validate]: tallymeter-cli not found\n"
            "recovery: " + errcode::DefaultRecovery(errcode::kSetupTallymeterValidate),
            r.error().Message());
  EXPECT_FALSE(CalledWithPrefix("run"));
  EXPECT_TRUE(ServiceCalls().empty()) << "nothing was stopped before the check";
}

}  // namespace
}  // namespace glowdeck::setup

namespace glowdeck::setup {
namespace {

// A read of the API's store from another thread while fn runs: whether it
// stayed waiting (the store's lock is held) for a short moment. The reader
// is joined once the lock is given back.
class StoreReadProbe {
 public:
  explicit StoreReadProbe(companionapi::ConfigStore& store) : store_(store) {}
  // The reader may still be waiting for the store's lock, so a probe has to be created outside the
  // locked call. Destroyed inside it, it would wait for a lock that is not given back until the
  // call returns.
  ~StoreReadProbe() {
    if (reader_.joinable()) reader_.join();
  }
  // Watches for up to 20 times 5 ms, about 100 ms, and returns true if the read has not finished
  // by then. Call it once per probe: assigning to a thread that is still joinable ends the
  // program.
  bool ReadWaits() {
    reader_ = std::thread([this] {
      (void)store_.Read();
      read_ = true;
    });
    for (int i = 0; i < 20 && !read_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !read_.load();
  }

 private:
  companionapi::ConfigStore& store_;
  std::atomic<bool> read_ = false;
  std::thread reader_;
};

TEST_F(SetupFlowTest, InsideTheAPIItsLockIsTakenBeforeTheFileLock) {
  companionapi::ConfigStore store(
      home(), [](std::string_view h) { return runtimeconfig::Load(h); },
      [](std::string_view h, const runtimeconfig::Config& c) { return runtimeconfig::Save(h, c); });
  Deps inside = DepsInsideAPI(store);
  EXPECT_EQ(home(), inside.homeDir().value_or(""));
  bool api_lock_held = false;
  {
    // The inner block ends the probe, and with it the reader thread, before the store is used
    // again.
    StoreReadProbe probe(store);
    ASSERT_TRUE(inside.withConfigLock(home(), [&]() -> Status {
      api_lock_held = probe.ReadWaits();
      return Ok();
    }));
  }
  EXPECT_TRUE(api_lock_held);

  // A whole run with that lock: the configuration is written under it.
  Deps deps = MakeDeps();
  deps.withConfigLock = [&](const std::string& h, const std::function<Status()>& fn) {
    // Created before the lock is taken and destroyed after it is released, so its destructor can
    // join the reader. Each call gets a new probe, since one serves a single read.
    StoreReadProbe probe(store);
    return inside.withConfigLock(h, [&]() -> Status {
      // Checked before fn runs, so the store's lock is known to be held when the load and the save
      // of the configuration begin.
      EXPECT_TRUE(probe.ReadWaits());
      return fn();
    });
  };
  ASSERT_TRUE(RunWithDeps(Context::Background(), {.Transport = "wifi", .Target = "http://10.0.0.9"}, deps));
  EXPECT_EQ("wifi", LoadConfig().ConnectionMode);
}

}  // namespace
}  // namespace glowdeck::setup
