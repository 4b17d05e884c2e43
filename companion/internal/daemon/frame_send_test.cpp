#include "daemon/frame_send.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/device_target.hpp"
#include "daemon/runtime_error.hpp"
#include "daemon/test_fakes.hpp"
#include "daemon/usage_files.hpp"
#include "errcode/errcode.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::daemon {
namespace {

using protocol::Frame;
using protocol::UsageWindow;
using testfakes::MapEnv;
using testfakes::Recorder;
using glowdeck::testing::TempDir;

// Turns a reference frame into a byte limit, so the tests hold no hard-coded sizes that would go
// stale when a field is added to the line.
size_t LineSize(const Frame& f) { return protocol::MarshalLine(f).value().size(); }

// Fills each part that the size ladder can drop, because a part left empty would make two
// neighbouring rungs the same size and hide one of them.
Frame Rich() {
  Frame f;
  f.V = 2;
  f.Provider = "claude";
  f.Label = "Claude";
  f.Session = 40;
  f.Weekly = 20;
  // Four windows, which the device-limit test also relies on: its expected counts stop growing at
  // 4.
  f.UsageWindows = {{"session", "Session", 40, 600}, {"weekly", "Weekly", 20, 7200}, {"opus", "Opus", 5, 0},
                    {"sonnet", "Sonnet", 7, 0}};
  f.ProviderSlots = {{"codex", "Codex", 10, 60}, {"gemini", "Gemini", 30, 90}};
  f.SessionTokens = 1200;
  f.WeekTokens = 54000;
  f.TotalTokens = 99000;
  f.TokenTotalsKnown = true;
  f.Time = "09:30";
  f.Date = "01.03.2026";
  f.Theme = "crt";
  // A long lastError keeps the reduced block larger than tokens, clock and
  // theme together, so each rung of the ladder is reachable.
  f.Update = protocol::UpdateState{true, "1.4.0", "update_available", std::string(150, 'e'), "critical",
                                   "a long message for the user",
                                   "https://example.invalid/fw.bin", "https://example.invalid/fs.bin", "ff00"};
  // Normalized here, so that the expected frames copied from it differ from the encoder's input by
  // the dropped part alone.
  return protocol::Normalize(f);
}

// Each row gives the limit as the size of a reference frame; the ladder
// must stop at exactly that frame.
TEST(FrameEncoding, LadderDropsInOrder) {
  const Frame full = Rich();
  // The reduced block keeps its first four values, up to the long error text, and loses the
  // message, both URLs and what stands around them.
  Frame reduced = full;
  reduced.Update = protocol::UpdateState{true, "1.4.0", "update_available", std::string(150, 'e')};
  // Each of the next frames is copied from the one before it, so the losses add up: tokens, then
  // clock, then theme, with the reduced update block kept throughout.
  Frame no_tokens = reduced;
  no_tokens.SessionTokens = no_tokens.WeekTokens = no_tokens.TotalTokens = 0;
  no_tokens.TokenTotalsKnown = false;
  Frame no_clock = no_tokens;
  no_clock.Time.clear();
  no_clock.Date.clear();
  Frame no_theme = no_clock;
  no_theme.Theme.clear();
  // Starts again from the full frame. Once the update block goes entirely, the theme, tokens and
  // clock come back, so this rung is richer than the one before it in all but the update.
  Frame no_update = full;
  no_update.Update.reset();
  Frame plain = no_update;  // theme, tokens and clock dropped in turn
  plain.Theme.clear();
  plain.SessionTokens = plain.WeekTokens = plain.TotalTokens = 0;
  plain.TokenTotalsKnown = false;
  plain.Time.clear();
  plain.Date.clear();
  Frame one_slot = plain;
  // resize cuts from the end, so the first slot, codex, is the one that stays.
  one_slot.ProviderSlots.resize(1);
  Frame no_slots = plain;
  no_slots.ProviderSlots.clear();
  Frame one_window = no_slots;
  // Windows go last and never all of them: the first one, session, remains. The steps with three
  // and two windows have no row of their own.
  one_window.UsageWindows.resize(1);
  // The last resort has no usage at all, just the error code for the device to show.
  Frame fallback;
  fallback.V = 1;
  fallback.Error = "runtime/frame-too-large";

  struct Case {
    const char* name;
    const Frame* expect;
  };
  // The rows run in the ladder's order. Each limit has to be too small for all the rungs above it,
  // otherwise the encoder would stop earlier and the row would fail.
  const Case cases[] = {{"full", &full},           {"reduced update", &reduced}, {"no tokens", &no_tokens},
                        {"no clock", &no_clock},   {"no theme", &no_theme},      {"no update", &no_update},
                        {"one slot", &one_slot},   {"no slots", &no_slots},      {"one window", &one_window},
                        {"fallback", &fallback}};
  for (const auto& c : cases) {
    // The limit equals the expected line's size, so this also pins the bound as inclusive: a line
    // of exactly the limit still fits.
    auto enc = MarshalFrameWithinLimit(static_cast<int64_t>(LineSize(*c.expect)), full);
    ASSERT_TRUE(enc) << c.name << ": " << enc.error().Message();
    EXPECT_EQ(enc->line, protocol::MarshalNormalizedLine(protocol::Normalize(*c.expect)).value()) << c.name;
    // The returned frame must describe the returned line, because callers go on working with the
    // frame after the line is written.
    EXPECT_EQ(enc->line, protocol::MarshalNormalizedLine(enc->frame).value()) << c.name;
    // Compares addresses, not contents: the flag is expected for the last row alone.
    EXPECT_EQ(enc->fallback, c.expect == &fallback) << c.name;
  }
  // One byte short of the full line: no longer the full frame.
  EXPECT_NE(MarshalFrameWithinLimit(static_cast<int64_t>(LineSize(full)) - 1, full)->frame, full);
  // 0 or less means 512.
  for (int64_t limit : {0, -1}) {
    auto enc = MarshalFrameWithinLimit(limit, full);
    ASSERT_TRUE(enc) << limit;
    // Checks the size itself as well as equality with the explicit 512 call, so both calls going
    // wrong together would still show.
    EXPECT_LE(enc->line.size(), 512u);
    EXPECT_EQ(enc->line, MarshalFrameWithinLimit(512, full)->line);
  }

  // Ten bytes cannot hold even the error frame. The result is then an error and not a cut-off
  // line, and the message names the limit.
  auto none = MarshalFrameWithinLimit(10, full);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrFrameExceedsMaxBytes()));
  EXPECT_EQ(none.error().Message(), "frame exceeds max bytes: maxFrameBytes=10 and fallback frame does not fit");
}

TEST(FrameDecoration, UsageBarsAndDeviceLimits) {
  Frame f;
  f.V = 2;
  f.Provider = "claude";
  f.UsageWindows = {{"session", "Session", 100, 0}, {"weekly", "Weekly", 0, 0}};
  f = protocol::Normalize(f);
  // The out-of-range values are set after Normalize, so that ApplyUsageBarsPreference gets them
  // exactly as written here.
  f.UsageWindows[0].Percent = 130;
  f.UsageWindows[1].Percent = -5;
  // Remaining is 100 minus used, held within 0 to 100: 130 used gives -30 and becomes 0, while -5
  // used gives 105 and becomes 100.
  Frame remaining = ApplyUsageBarsPreference(false, f);
  EXPECT_EQ(remaining.UsageMode, "remaining");
  EXPECT_EQ(remaining.UsageWindows[0].Percent, 0);
  EXPECT_EQ(remaining.UsageWindows[1].Percent, 100);
  // Showing used leaves the percentages untouched, so the 130 is passed on without clamping.
  EXPECT_EQ(ApplyUsageBarsPreference(true, f).UsageWindows[0].Percent, 130);
  // An error frame has no usage to label, so it gets no usage mode even when remaining is asked
  // for.
  Frame err;
  err.V = 1;
  err.Error = "runtime/no-providers";
  EXPECT_EQ(ApplyUsageBarsPreference(false, err).UsageMode, "");

  // A limit of 0 or less is no limit; a limit at the count keeps them all.
  Frame many = Rich();
  for (const auto& [limit, kept] : std::vector<std::pair<int64_t, size_t>>{
           {-1, 4}, {0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}}) {
    protocol::DeviceCapabilities limited;
    limited.MaxUsageWindows = limit;
    EXPECT_EQ(ApplyDeviceUsageWindowLimit(many, limited).UsageWindows.size(), kept) << limit;
  }

  // Default capabilities do not block a theme. The requested name is matched without regard to
  // case, and STANDARD is an alias for classic.
  protocol::DeviceCapabilities unknown;
  EXPECT_EQ(ApplyThemeToFrame("STANDARD", many, unknown).first.Theme, "classic");
  // Once the device is known and does not report theme support, the theme is refused, which the
  // second result tells the caller.
  protocol::DeviceCapabilities no_theme;
  no_theme.Known = true;
  EXPECT_FALSE(ApplyThemeToFrame("mini", many, no_theme).second);
}

// Sets the TZ variable for one scope and puts the old state back. TZ belongs to the whole process,
// so no other thread may use the environment or local time meanwhile, and two instances must be
// nested or follow one another.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copies the text, because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; local-time conversions could otherwise go on
    // using the old zone.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ is not the same as an empty one: unset means the system's zone, so it has to
      // be removed again rather than set to an empty string.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> old_;
};

TEST(FrameDecoration, ClockScheduleOfTheLocalZone) {
  {
    // The inner block ends this zone, and restores TZ, before the UTC instance below is built.
    ScopedTZ tz("Europe/Berlin");
    Time t = ParseRFC3339("2026-03-01T11:05:00Z").value();
    Frame f = AttachClockFields(t, Frame{});
    // Berlin is 60 minutes ahead of UTC on this day, so 11:05 UTC reads 12:05.
    EXPECT_EQ(f.Time, "12:05");
    EXPECT_EQ(f.Date, "01.03.2026");
    ASSERT_TRUE(f.NextClockTransition);
    EXPECT_EQ(f.NextClockTransition->CurrentOffsetMinutes, 60);
    // The schedule holds two changes, each with the offset that applies after it: 60 becomes 120
    // on 29 March at 01:00 UTC, and 60 again on 25 October at 01:00 UTC.
    EXPECT_EQ(f.NextClockTransition->TransitionEpoch, UnixSeconds(ParseRFC3339("2026-03-29T01:00:00Z").value()));
    EXPECT_EQ(f.NextClockTransition->OffsetMinutes, 120);
    EXPECT_EQ(f.NextClockTransition->FollowingTransitionEpoch,
              UnixSeconds(ParseRFC3339("2026-10-25T01:00:00Z").value()));
    EXPECT_EQ(f.NextClockTransition->FollowingOffsetMinutes, 60);
  }
  // A zone without clock changes still gives a result, an all-default schedule. That differs from
  // having no result, which is what an unset time gives below.
  ScopedTZ tz("UTC");
  auto cs = NextClockTransition(ParseRFC3339("2026-03-01T11:05:00Z").value());
  ASSERT_TRUE(cs);
  EXPECT_EQ(*cs, protocol::ClockSchedule{});
  EXPECT_FALSE(NextClockTransition(Time{}));
}

TEST(SentFrameLine, FormAndEscaping) {
  Frame f;
  f.V = 2;
  f.UsageMode = "used";
  f.Provider = "claude";
  f.Label = "Claude";
  f.Session = 40;
  f.ResetSec = 600;
  // The label contains a space so that the expected line shows how it is escaped.
  f.UsageWindows = {{"session", "Session 5h", 40, 600}};
  f.Activity = "coding";
  f.Time = "09:30";
  f.ResetTrust = "live";
  f.ResetTrustSec = 18000;
  f.ResetSource = "claude";
  std::string line = SentFrameLogLine("http://10.0.0.5", "wifi", "GD-1", "collector", true, f, "usage-delta",
                                      "provider=claude score=x", "");
  // Windows are logged as JSON in query-string form, a space as + and punctuation as %XX, so the
  // value has no spaces and the line can still be split at them. Empty lists print nothing after
  // the equals sign. Free text is quoted, and the line brings its own newline.
  EXPECT_EQ(line,
            "sent frame -> http://10.0.0.5 transport=wifi deviceId=GD-1 source=collector fresh=true usageMode=used "
            "provider=claude label=Claude session=40 weekly=0 sessionTokens=0 weekTokens=0 totalTokens=0 "
            "tokenTotalsKnown=false usageUnavailable=false sessionUnavailable=false weeklyUnavailable=false "
            "reset=600s usageWindows="
            "%5B%7B%22id%22%3A%22session%22%2C%22label%22%3A%22Session+5h%22%2C%22percent%22%3A40%2C%22resetSecs%22"
            "%3A600%7D%5D usageSlots= providerSlots= activity=\"coding\" time=\"09:30\" date=\"\" error=\"\" "
            "reason=usage-delta detail=\"provider=claude score=x\" activityDetail=\"\" resetTrust=live "
            "resetTrustSecs=18000 resetSource=\"claude\"\n");
  // A blank first choice counts as missing. The second is then trimmed and put in lower case, and
  // two blanks give unknown.
  EXPECT_EQ(UsageSourceOrDefault(" ", " Collector "), "collector");
  EXPECT_EQ(UsageSourceOrDefault("", ""), "unknown");
}

// Sending against recorded fakes.
struct SendHarness {
  // The home directory the send code is given; the last good frame's file is looked up below it.
  TempDir home;
  Recorder rec;
  glowdeck::testing::FakeClock clock{ParseRFC3339("2026-03-01T12:00:00Z").value()};
  // Stands for config.json: loadConfig hands out a copy and saveConfig overwrites it, so a test
  // can change it before a send and inspect it afterwards.
  runtimeconfig::Config config;
  // Holds successful writes only, each with the target it was sent to and the exact line.
  std::vector<std::pair<transport::DeviceTarget, std::string>> writes;
  // While set, each write fails with this error and is not added to writes.
  std::optional<Error> write_error;
  // Equal counts mean that the release function handed out at the gate was run, on failing paths
  // too.
  int gate_entered = 0, gate_released = 0;
  int config_reads = 0;
  int config_generation = 0;  // the stamp of config.json
  RuntimeState state;
  protocol::DeviceCapabilities caps;

  // A known device that speaks protocol 2 and supports themes, with the same id as the
  // configuration. Provider slots are not switched on here; tests that need them do it themselves.
  SendHarness() {
    caps.Known = true;
    caps.DeviceID = "GD-1";
    caps.Firmware = "1.3.0";
    caps.NegotiatedProtocolVersion = 2;
    caps.SupportsTheme = true;
    config.DeviceToken = "secret-token";
    config.DeviceID = "GD-1";
  }
  // The lambdas keep a pointer to the harness, so it must outlive the returned deps and must not
  // be moved. Calling this again gives new deps over the same recorded state.
  RuntimeDeps Deps(std::string transport) {
    RuntimeDeps d;
    d.clock = &clock;
    d.transportName = std::move(transport);
    d.env = MapEnv({});
    d.homeDir = [this]() -> Result<std::string> { return home.path(); };
    d.loadConfig = [this](const std::string&) -> Result<runtimeconfig::Config> {
      ++config_reads;
      return config;
    };
    // A change to config shows in the stamp only when the test also raises config_generation.
    d.configStamp = [this](const std::string&) { return std::to_string(config_generation); };
    d.saveConfig = [this](const std::string&, const runtimeconfig::Config& c) -> Status {
      config = c;
      return Ok();
    };
    d.usageBarsShowUsed = [] { return true; };
    d.beginDeviceWrite = [this]() -> ReleaseFunc {
      ++gate_entered;
      return [this] { ++gate_released; };
    };
    d.sendLine = [this](const transport::DeviceTarget& target, std::string_view line) -> Status {
      if (write_error) return Fail(*write_error);
      writes.emplace_back(target, std::string(line));
      return Ok();
    };
    d.logf = [this](std::string_view m) { rec.Log(m); };
    d.record = [this](const timeline::Event& e) { rec.Record(e); };
    return d;
  }
  // Takes its times from the fake clock at the moment of the call, so a result made after Advance
  // counts as new. The capital in Collector lets the log checks see that the source is put in
  // lower case.
  CycleResult Fresh() {
    CycleResult r;
    r.frame = testfakes::Reading("claude", 40, 20).Frame;
    r.frameAt = clock.Now();
    r.usageAt = clock.Now();
    r.fresh = true;
    r.source = "Collector";
    r.reason = "sticky-current";
    r.detail = "provider=claude";
    return r;
  }
};

TEST(SendCycle, WiFiSendLogsAndRecordsInOrder) {
  SendHarness h;
  RuntimeDeps deps = h.Deps("wifi");
  Status st = SendCycleResult(Context::Background(), "http://10.0.0.5", 512, &h.state, h.caps, deps, h.Fresh());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(h.writes.size(), 1u);
  // The token comes from the configuration and travels in its own field next to the address.
  EXPECT_EQ(h.writes[0].first, (transport::DeviceTarget{"http://10.0.0.5", "secret-token"}));
  Frame sent = protocol::ParseFrame(h.writes[0].second).value();
  EXPECT_EQ(sent.V, 2);
  // 90 seconds is what Wi-Fi gets with no interval set; the cable's default is shorter.
  EXPECT_EQ(sent.ActivityTTLSec, 90);
  EXPECT_EQ(sent.ResetTrust, "live");
  EXPECT_EQ(h.gate_entered, 1);
  EXPECT_EQ(h.gate_released, 1);
  EXPECT_TRUE(h.state.hasLastGood);
  EXPECT_EQ(h.state.lastGood.Provider, "claude");

  // Logged once, with the source in lower case although the cycle spelled it Collector.
  auto lines = h.rec.LinesStartingWith("sent frame -> http://10.0.0.5 transport=wifi deviceId=GD-1 "
                                       "source=collector fresh=true usageMode=used provider=claude");
  ASSERT_EQ(lines.size(), 1u);
  for (const auto& line : h.rec.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  // The order is part of the check. A saved address puts an event at the front; the cable tests
  // have none, so their usage event is at index 4 instead of 5.
  EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"device_address/saved/", "device/reachable/", "firmware/1.3.0/", "theme//",
                                                      "provider/claude/", "usage/shown/", "stream/sending/"}));
  // The address that answered becomes the configured one.
  EXPECT_EQ(h.config.DeviceTarget, "http://10.0.0.5");
}

// From where a token entered (the configuration, the worker's own target,
// the environment) to the display: it arrives in X-Glowdeck-Token only,
// never in a request line, a log line or config.json.
TEST(SendCycle, TheTokenReachesTheDeviceInTheHeaderOnly) {
  struct Case {
    const char* name;
    std::string target_token;  // in the worker's own target
    std::string env_token;
    std::string saved_token;
    std::optional<std::string> hello;  // the hello's header
    std::optional<std::string> frame;  // the frame's header; none: no frame is sent
    // The worker's own target names another address, the configuration this
    // device's.
    bool configured_elsewhere = false;
  };
  // The rows show two separate rules. The hello uses the target's token, then the environment's,
  // and otherwise goes without one, even if a token is saved. The frame uses the saved token
  // alone, so with nothing saved the send is refused, whatever the hello carried.
  const Case cases[] = {
      {"the saved token", "", "", "tok-saved", std::nullopt, "tok-saved"},
      {"the target's own token", "tok-target", "tok-env", "tok-saved", "tok-target", "tok-saved"},
      {"the environment's", "", "tok-env", "tok-saved", "tok-env", "tok-saved"},
      {"nothing saved", "tok-target", "", "", "tok-target", std::nullopt},
      {"the target's token stays with its address", "tok-target", "", "tok-saved", std::nullopt, "tok-saved", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulated device expects the saved token, and it keeps the requests it got for the
    // checks below.
    sim::WiFiSim device({.token = "tok-saved"});
    ASSERT_TRUE(device.Start());
    SendHarness h;
    h.config.ConnectionMode = "wifi";
    h.config.DeviceID = "GD-SIM-0001";
    h.config.DeviceToken = c.saved_token;
    if (c.configured_elsewhere) h.config.DeviceTarget = device.BaseURL();
    RuntimeDeps deps = h.Deps("wifi");
    // With the recording sendLine gone, the line goes through the real Wi-Fi transport and reaches
    // the simulator as an HTTP request.
    deps.sendLine = nullptr;
    deps.transport = std::make_shared<transport::WiFiTransport>();
    std::map<std::string, std::string> env;
    if (!c.env_token.empty()) env[transport::kDeviceTokenEnv] = c.env_token;
    deps.env = MapEnv(env);
    deps = deps.WithDefaults();
    // In the last row the worker's own target is a different address, so the device is found
    // through the configured one and the token given with the other address must not go along.
    const std::string own = c.configured_elsewhere ? "http://127.0.0.1:9" : device.BaseURL();
    // The token enters as a query parameter, which is what makes the check on the request targets
    // below meaningful.
    Options options{.Transport = "wifi", .Target = own + (c.target_token.empty() ? "" : "/?token=" + c.target_token)};

    RuntimeState state;
    auto resolved = ResolveCycleDevice(Context::Background(), RequestedDeviceTarget(options), state, deps);
    ASSERT_TRUE(resolved) << resolved.error().Message();
    Status st = SendCycleResult(Context::Background(), resolved->target, resolved->maxFrameBytes, &h.state,
                                resolved->caps, deps, h.Fresh());
    // The send succeeds in exactly those rows that expect a frame.
    EXPECT_EQ(c.frame.has_value(), st.has_value());
    if (!c.frame) {
      EXPECT_EQ(errcode::Of(st.error()), "runtime/device-pairing-required");
    }

    int hellos = 0, frames = 0;
    for (const auto& r : device.Requests()) {
      SCOPED_TRACE(r.method + " " + r.target);
      // All three tokens are searched for in every row, not just the one that row expects to be
      // used.
      for (const char* token : {"tok-saved", "tok-target", "tok-env"}) {
        EXPECT_EQ(r.target.find(token), std::string::npos);
      }
      if (r.path == "/hello") {
        ++hellos;
        EXPECT_EQ(c.hello, r.token);
      }
      if (r.path == "/frame") {
        ++frames;
        EXPECT_EQ(c.frame, r.token);
      }
    }
    // Resolving the device costs one hello, and the send must not add a second.
    EXPECT_EQ(hellos, 1);
    EXPECT_EQ(frames, c.frame ? 1 : 0);
    for (const auto& line : h.rec.lines()) {
      for (const char* token : {"tok-saved", "tok-target", "tok-env"}) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
      }
    }
    if (c.frame) {
      // The saved address is the bare base URL, so the token query given with the worker's target
      // does not end up in the configuration.
      EXPECT_EQ(h.config.DeviceTarget, device.BaseURL());
    }
  }
}

TEST(SendCycle, FailedWriteLeavesEverythingAsItWas) {
  SendHarness h;
  h.write_error = NewError("write /dev/ttyACM0: input/output error");
  RuntimeDeps deps = h.Deps("usb");
  Status st = SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, deps, h.Fresh());
  ASSERT_FALSE(st);
  // The plain write error comes back wrapped with a code and the failed step, and its own text
  // stays at the end of the message.
  EXPECT_EQ(errcode::Of(st.error()), "runtime/serial-write");
  EXPECT_EQ(st.error().Message(), "runtime/serial-write (send-line): write /dev/ttyACM0: input/output error");
  // State, log and events are updated after a successful write, so a failure leaves no trace of a
  // frame the device did not get.
  EXPECT_FALSE(h.state.hasLastGood);
  EXPECT_TRUE(h.rec.lines().empty());
  EXPECT_TRUE(h.rec.events().empty());
  // The gate must open again after a failed write, or later writes would be kept waiting.
  EXPECT_EQ(h.gate_released, 1);
}

TEST(SendCycle, HeldBackOrRefusedBeforeWriting) {
  {
    SendHarness h;  // cable bound, but the user has not chosen the mode yet
    h.config.CableAutoBindDisabled = true;
    // Holding back is a success, not an error: the gate is entered and released, nothing is
    // written, and a paused event gives the reason.
    ASSERT_TRUE(SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, h.Deps("usb"),
                                h.Fresh()));
    EXPECT_TRUE(h.writes.empty());
    EXPECT_EQ(h.gate_released, 1);
    EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"stream/paused/connection-choice-required"}));
  }
  {
    SendHarness h;
    // The configuration now asks for the cable while this send uses Wi-Fi, so it ends with an
    // error the caller can recognise.
    h.config.ConnectionMode = "cable";
    Status st = SendCycleResult(Context::Background(), "http://10.0.0.5", 512, &h.state, h.caps, h.Deps("wifi"),
                                h.Fresh());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrConnectionModeChanged()));
    EXPECT_TRUE(h.writes.empty());
  }
  {
    SendHarness h;
    h.config.DeviceToken.clear();
    Status st = SendCycleResult(Context::Background(), "http://10.0.0.5", 512, &h.state, h.caps, h.Deps("wifi"),
                                h.Fresh());
    ASSERT_FALSE(st);
    EXPECT_EQ(errcode::Of(st.error()), "runtime/device-pairing-required");
    // A missing token is noticed before the gate, so a send that cannot succeed does not take a
    // turn there.
    EXPECT_EQ(h.gate_entered, 0);
  }
  {
    SendHarness h;
    // Five bytes are too few even for the error frame, so nothing can be sent, and the encoder's
    // message is passed on inside the coded error.
    Status st = SendCycleResult(Context::Background(), "/dev/ttyACM0", 5, &h.state, h.caps, h.Deps("usb"), h.Fresh());
    ASSERT_FALSE(st);
    EXPECT_EQ(errcode::Of(st.error()), "runtime/frame-too-large");
    EXPECT_EQ(st.error().Message(),
              "runtime/frame-too-large (marshal-frame-with-limit): encode frame: frame exceeds max bytes: "
              "maxFrameBytes=5 and fallback frame does not fit");
  }
}

TEST(SendCycle, LastGoodStandsInForUsageThatIsNotFresh) {
  SendHarness h;
  RuntimeDeps deps = h.Deps("usb");
  // This first send makes the 40 percent frame the last good one.
  ASSERT_TRUE(SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, deps, h.Fresh()));
  h.rec.Clear();
  h.clock.Advance(std::chrono::minutes(11));

  CycleResult stale = h.Fresh();
  stale.fresh = false;
  // A value unlike the first frame's 40, so the line shows which of the two frames supplied the
  // usage.
  stale.frame.Session = 99;
  stale.frame.Activity = "coding";
  stale.frame.Update = protocol::UpdateState{.Available = true, .LatestVersion = "1.4.0", .Status = "update_available"};
  ASSERT_TRUE(SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, deps, stale));
  Frame sent = protocol::ParseFrame(h.writes.back().second).value();
  // The usage comes from the last good frame, while activity and update come from the current
  // cycle, so those stay current even when usage does not.
  EXPECT_EQ(sent.Session, 40);
  EXPECT_EQ(sent.Activity, "coding");
  ASSERT_TRUE(sent.Update);
  EXPECT_EQ(sent.Update->Status, "update_available");
  EXPECT_TRUE(sent.UsageUnavailable);  // older than the 10-minute maximum
  auto lines = h.rec.LinesStartingWith("sent frame -> /dev/ttyACM0 transport=usb deviceId=GD-1 source=last-good");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reason=usage-waiting detail=\"usage-not-fresh\""), std::string::npos);
  EXPECT_EQ(h.rec.events()[4], "usage/unavailable/usage-not-fresh");
  EXPECT_EQ(h.state.lastGood.Session, 40);  // a stand-in never becomes the last good frame
}

// What the device is told besides the usage: protocol version, slots,
// busy label and how long activity stays valid.
TEST(SendCycle, DecorationFollowsTheDeviceAndTheInterval) {
  struct Case {
    const char* name;
    std::string transport;
    Duration interval;  // 0: the transport's default
    // Of the values tried, 2 alone gives V 2; 0, 1 and 3 all fall back to 1, the too-new protocol
    // included.
    int negotiated;
    bool slots;
    bool busy;
    int want_v;
    // Activity stays valid for three intervals but at least 10 seconds: 4 s gives 12, while 3 s
    // gives 9 and is raised to 10.
    int64_t want_ttl;
    // The one slot in the frame survives only if the device supports slots and protocol 2 was
    // negotiated.
    size_t want_slots;
    std::string want_label;
    std::string theme = "";  // asked for on the command line
    bool themes = true;      // the device supports themes
    std::string want_theme = "";
    bool skipped = false;  // "theme-skipped" logged
  } cases[] = {
      {"cable default", "usb", Duration::zero(), 2, true, false, 2, 10, 1, "claude"},
      {"wifi default", "wifi", Duration::zero(), 2, true, false, 2, 90, 1, "claude"},
      {"3 intervals above the floor", "usb", std::chrono::seconds(4), 2, true, false, 2, 12, 1, "claude"},
      {"3 intervals below the floor", "usb", std::chrono::seconds(3), 2, true, false, 2, 10, 1, "claude"},
      // Provider slots exist from protocol 2 on.
      {"protocol 1", "usb", Duration::zero(), 1, true, false, 1, 10, 0, "claude"},
      {"protocol unknown", "usb", Duration::zero(), 0, true, false, 1, 10, 0, "claude"},
      {"protocol too new", "usb", Duration::zero(), 3, true, false, 1, 10, 0, "claude"},
      {"no provider slots", "usb", Duration::zero(), 2, false, false, 2, 10, 0, "claude"},
      {"busy", "usb", Duration::zero(), 2, true, true, 2, 10, 1, "Busy"},
      {"theme", "usb", Duration::zero(), 2, true, false, 2, 10, 1, "claude", "crt", true, "crt", false},
      {"known device without themes", "usb", Duration::zero(), 2, true, false, 2, 10, 1, "claude", "crt", false, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendHarness h;
    h.caps.NegotiatedProtocolVersion = c.negotiated;
    h.caps.SupportsProviderSlotsV1 = c.slots;
    h.caps.SupportsTheme = c.themes;
    h.state.cliTheme = c.theme;
    RuntimeDeps deps = h.Deps(c.transport);
    deps.interval = c.interval;
    CycleResult r = h.Fresh();
    r.frame.ProviderSlots = {{"codex", "Codex", 10, 60}};
    r.busy = c.busy;
    const std::string target = c.transport == "wifi" ? "http://10.0.0.5" : "/dev/ttyACM0";
    // The large limit keeps the size ladder out of this test; with 512 bytes a missing slot or
    // theme could come from shrinking instead.
    ASSERT_TRUE(SendCycleResult(Context::Background(), target, 4096, &h.state, h.caps, deps, r));
    ASSERT_EQ(h.writes.size(), 1u);
    Frame sent = protocol::ParseFrame(h.writes[0].second).value();
    EXPECT_EQ(sent.V, c.want_v);
    EXPECT_EQ(sent.ActivityTTLSec, c.want_ttl);
    EXPECT_EQ(sent.ProviderSlots.size(), c.want_slots);
    EXPECT_EQ(sent.Label, c.want_label);
    EXPECT_EQ(sent.Theme, c.want_theme);
    EXPECT_EQ(h.rec.LinesStartingWith("runtime event=theme-skipped").size(), c.skipped ? 1u : 0u);
    if (c.skipped) {
      // A skipped theme does not stop the frame; it is sent without one and the reason is logged.
      // The board is blank because the harness's capabilities set none.
      EXPECT_EQ(h.rec.LinesStartingWith("runtime event=theme-skipped")[0],
                "runtime event=theme-skipped port=/dev/ttyACM0 board= requested=crt reason=unsupported\n");
    }
  }
}

// When the last good frame stands in for the cycle's own frame, when it is
// marked unavailable, and when a sent frame becomes the last good one.
TEST(SendCycle, LastGoodStandInAtItsEdges) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    Duration age;  // of the last good frame
    // Stale usage is replaced by the last good frame at any age tried here, and that frame is
    // marked unavailable once it is over 10 minutes old; exactly 10 is still fine.
    bool fresh;
    // Unavailable usage is replaced only up to 10 minutes. At 11 the cycle's own frame goes out
    // marked unavailable, unless the provider is busy: then the last good frame still stands in,
    // unmarked.
    bool unavailable;
    // A failed fetch is shown as it is and not covered by the last good frame, even when that is
    // one minute old.
    bool failed;
    bool busy;
    bool want_stand_in;
    bool want_unavailable;
    // 99 would mean this cycle's frame became the last good one. That takes usage that is fresh,
    // available and without an error; being fresh alone is not enough.
    int64_t want_last_good_session;
  } cases[] = {
      {"stale, 9 min", minutes(9), false, false, false, false, true, false, 40},
      {"stale, exactly 10 min", minutes(10), false, false, false, false, true, false, 40},
      {"stale, 11 min", minutes(11), false, false, false, false, true, true, 40},
      {"unavailable, 10 min", minutes(10), false, true, false, false, true, false, 40},
      {"unavailable, 11 min", minutes(11), false, true, false, false, false, true, 40},
      {"unavailable, 11 min, busy", minutes(11), false, true, false, true, true, false, 40},
      {"failed usage", minutes(1), false, false, true, false, false, false, 40},
      {"fresh", minutes(1), true, false, false, false, false, false, 99},
      {"fresh but unavailable", minutes(1), true, true, false, false, false, true, 40},
      {"fresh with an error", minutes(1), true, false, true, false, false, false, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendHarness h;
    RuntimeDeps deps = h.Deps("usb");
    // Gives every row a last good frame with 40 percent, whose age is then set by moving the
    // clock.
    ASSERT_TRUE(SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, deps, h.Fresh()));
    h.rec.Clear();
    h.clock.Advance(c.age);

    CycleResult r = h.Fresh();
    r.frameAt = r.usageAt = h.clock.Now();
    r.fresh = c.fresh;
    r.busy = c.busy;
    r.frame.Session = 99;
    r.frame.UsageWindows.clear();
    r.frame.UsageUnavailable = c.unavailable;
    if (c.failed) {
      r.err = NewError("exit status 2");
      r.errKind = "runtime/tallymeter-command";
      r.errOp = "fetch-usage";
      // A failed cycle that is not fresh carries just an error frame. The fresh row keeps its
      // usage and has the error beside it.
      if (!c.fresh) {
        r.frame = Frame{};
        r.frame.V = 1;
        r.frame.Error = "runtime/tallymeter-command";
      }
    }
    (void)SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, deps, r);
    // The send's result is ignored because some rows report an error; what matters is that each of
    // them still wrote its frame.
    ASSERT_EQ(h.writes.size(), 2u);
    Frame sent = protocol::ParseFrame(h.writes.back().second).value();
    const bool stood_in = !h.rec.LinesStartingWith("sent frame -> /dev/ttyACM0 transport=usb deviceId=GD-1 "
                                                    "source=last-good")
                               .empty();
    EXPECT_EQ(stood_in, c.want_stand_in);
    if (c.want_stand_in) {
      EXPECT_EQ(sent.Session, 40);
    }
    EXPECT_EQ(sent.UsageUnavailable, c.want_unavailable);
    // An error frame has no provider label to compare, so its error code is checked instead.
    if (c.failed && !c.fresh) {
      EXPECT_EQ(sent.Error, "runtime/tallymeter-command");
    } else {
      EXPECT_EQ(sent.Label, c.busy ? "Busy" : "claude");
    }
    EXPECT_EQ(h.state.lastGood.Session, c.want_last_good_session);
  }
}

TEST(SendCycle, UsageFailureIsShownThenReported) {
  SendHarness h;
  CycleResult failed;
  failed.frame.V = 1;
  failed.frame.Error = "runtime/tallymeter-command";
  failed.err = NewError("exit status 2");
  failed.errKind = "runtime/tallymeter-command";
  failed.errOp = "fetch-usage";
  failed.reason = "usage-error";
  // The error frame is written first and the failure returned afterwards, so the device shows the
  // problem and the caller still learns of it.
  Status st =
      SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, h.Deps("usb"), failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "runtime/tallymeter-command (fetch-usage): fetch tallymeter usage: exit status 2");
  EXPECT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(h.rec.events()[4], "usage/unavailable/runtime/tallymeter-command");

  // With this flag the same failure no longer fails the cycle: the send succeeds and the error
  // appears as a warning in the log.
  failed.lastGoodFallback = true;
  h.rec.Clear();
  ASSERT_TRUE(SendCycleResult(Context::Background(), "/dev/ttyACM0", 512, &h.state, h.caps, h.Deps("usb"), failed));
  EXPECT_EQ(h.rec.LinesStartingWith("warning: usage data unavailable kind=runtime/tallymeter-command op=fetch-usage, "
                                    "sent stale frame: exit status 2")
                .size(),
            1u);
}

// A change saved while the cycle ran, before the send or while the write
// waited at the gate, holds for this very write; with nothing changed the
// file is not read again.
TEST(SendCycle, ChecksBeforeTheWriteSeeTheCurrentConfiguration) {
  using Change = std::function<void(runtimeconfig::Config&)>;
  const Change new_token = [](runtimeconfig::Config& c) { c.DeviceToken = "new-token"; };
  struct Case {
    const char* name;
    const char* transport;
    bool at_gate;  // else before the send
    Change change;  // none: nothing changes
    std::string want;  // "mode-changed", "pairing", "held", else the token the write carries
    // 1 is the read made at the start of the pass; 2 means the changed stamp caused one more.
    int reads;
  };
  const Case cases[] = {
      {"nothing changed", "wifi", false, nullptr, "secret-token", 1},
      {"new token before the send", "wifi", false, new_token, "new-token", 2},
      {"new token at the gate", "wifi", true, new_token, "new-token", 2},
      {"token removed before the send", "wifi", false, [](auto& c) { c.DeviceToken.clear(); }, "pairing", 2},
      {"cable chosen at the gate", "wifi", true, [](auto& c) { c.ConnectionMode = "cable"; }, "mode-changed", 2},
      {"cable held at the gate", "usb", true, [](auto& c) { c.CableAutoBindDisabled = true; }, "held", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendHarness h;
    // Already the address being sent to, so recording the address that answered changes nothing in
    // the configuration.
    h.config.DeviceTarget = "http://10.0.0.5";
    RuntimeDeps deps = h.Deps(c.transport);
    // Keeps the configuration read in this pass, so that later checks can compare stamps instead
    // of reading the file again.
    deps.passConfig = std::make_shared<PassConfig>();
    deps.passConfig->NewPass();
    ASSERT_TRUE(LoadRuntimeConfig(deps));  // the pass's one read
    // The change and the stamp go together: without the new stamp, the send would go on using the
    // configuration it already holds.
    auto apply = [&h, &c] {
      if (!c.change) return;
      c.change(h.config);
      ++h.config_generation;
    };
    if (c.at_gate) {
      // The original gate is copied before it is replaced; a wrapper that looked it up in deps
      // would call itself. The change is applied as the write reaches the gate, so a check made
      // earlier cannot have seen it.
      auto enter = deps.beginDeviceWrite;
      deps.beginDeviceWrite = [enter, apply] {
        apply();
        return enter();
      };
    } else {
      apply();
    }
    // Compared as a std::string because transport is a plain character pointer, and comparing
    // pointers would not compare the text.
    const std::string target = std::string(c.transport) == "usb" ? "/dev/ttyACM0" : "http://10.0.0.5";
    Status st = SendCycleResult(Context::Background(), target, 512, &h.state, h.caps, deps, h.Fresh());
    EXPECT_EQ(h.config_reads, c.reads);
    // Compares the two counts instead of expecting 1, since a send without a token ends before the
    // gate.
    EXPECT_EQ(h.gate_entered, h.gate_released);
    if (c.want == "mode-changed") {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrConnectionModeChanged()));
      EXPECT_TRUE(h.writes.empty());
    } else if (c.want == "pairing") {
      ASSERT_FALSE(st);
      EXPECT_EQ(errcode::Of(st.error()), "runtime/device-pairing-required");
      EXPECT_TRUE(h.writes.empty());
    } else if (c.want == "held") {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(h.writes.empty());
      EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"stream/paused/connection-choice-required"}));
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_EQ(h.writes.size(), 1u);
      // The token must be the one in force when the line is written, not the one read at the start
      // of the pass.
      EXPECT_EQ(h.writes[0].first, (transport::DeviceTarget{target, c.want}));
    }
  }
}

// A device limit that only the error frame fits: the device shows that
// error, so the usage counts neither as shown fresh nor as the last good
// frame, and the cycle reports the error.
TEST(SendCycle, FallbackErrorFrameIsNotAGoodFrame) {
  SendHarness h;
  Frame fallback;
  fallback.V = 1;
  fallback.Error = "runtime/frame-too-large";
  // Exactly the size of the error line, so that line fits while nothing carrying usage does.
  const auto limit = static_cast<int64_t>(LineSize(fallback));
  Status st = SendCycleResult(Context::Background(), "/dev/ttyACM0", limit, &h.state, h.caps, h.Deps("usb"),
                              h.Fresh());
  // The write itself worked, but the cycle still fails, because the device got an error in place
  // of the usage. The message lacks the part about the fallback not fitting, which a still smaller
  // limit would add.
  ASSERT_FALSE(st);
  EXPECT_EQ(errcode::Of(st.error()), "runtime/frame-too-large");
  EXPECT_EQ(st.error().Message(),
            "runtime/frame-too-large (marshal-frame-with-limit): encode frame: frame exceeds max bytes: "
            "maxFrameBytes=" + std::to_string(limit));
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(protocol::ParseFrame(h.writes[0].second).value().Error, "runtime/frame-too-large");
  // Neither memory nor the file may keep this frame, or a later stale cycle would bring it back as
  // good usage.
  EXPECT_FALSE(h.state.hasLastGood);
  EXPECT_FALSE(std::filesystem::exists(LastGoodFramePath(h.home.path())));
  // The cycle's result was fresh, yet the line says fresh=false, since the usage did not reach the
  // display.
  EXPECT_EQ(h.rec.LinesStartingWith("sent frame -> /dev/ttyACM0 transport=usb deviceId=GD-1 source=collector "
                                    "fresh=false ")
                .size(),
            1u)
      << ::testing::PrintToString(h.rec.lines());
  EXPECT_EQ(h.rec.events()[4], "usage/unavailable/runtime/frame-too-large");
}

}  // namespace
}  // namespace glowdeck::daemon

namespace glowdeck::daemon {
namespace {

// A context that ends while the line is being written turns a successful write into a reported
// cancellation. The device may have the frame, but state, log and events stay as they were, just
// as after a failed write.
TEST(SendCycle, ContextEndedDuringTheWriteReportsItAndLogsNothing) {
  SendHarness h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  RuntimeDeps deps = h.Deps("usb");
  auto write = deps.sendLine;
  deps.sendLine = [&, write](const transport::DeviceTarget& target, std::string_view line) {
    Status st = write(target, line);
    // Cancels after the recorder has taken the line, so the write succeeds and the context alone
    // is the reason for the error.
    cancel();
    return st;
  };
  Status st = SendCycleResult(ctx, "/dev/ttyACM0", 512, &h.state, h.caps, deps, h.Fresh());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  // Shows that the line did go out, so the missing log entries below are not due to a send that
  // stopped early.
  EXPECT_EQ(h.writes.size(), 1u);
  EXPECT_FALSE(h.state.hasLastGood);
  EXPECT_TRUE(h.rec.lines().empty());
  EXPECT_TRUE(h.rec.events().empty());
}

}  // namespace
}  // namespace glowdeck::daemon
