/*
 * Exercises the render proof on readings built in memory, with no device and no real waiting. One
 * helper makes a reading from counters, a kind and a spec state; another plays a list of readings
 * to the polling loop over a clock that moves only when the loop sleeps. The predicate table
 * compares its rows with a baseline of {10, 4}. The memory test carries one set of records through
 * calls at chosen offsets from a fixed start time, so its steps depend on their order.
 */
#include "companionapi/render_verify.hpp"

#include <gtest/gtest.h>

namespace glowdeck::companionapi {
namespace {

using std::chrono::seconds;

constexpr char kRenderWiFi[] = "http://10.0.0.5";
// Falls on midnight UTC, so the reset time worked out in the folding test lands on the day before.
const Time kRenderT0 = FromUnix(1767225600);

// The combinations of active and renderOk that ThemeSpecRenderGood tells apart, plus a reading
// with no spec at all.
enum class SpecState { kNone, kActiveOk, kActiveFailed, kActiveNoFlag, kInactiveWithFlag };

DeviceHealth Reading(std::optional<uint64_t> full, std::optional<uint64_t> partial, std::string kind,
                     SpecState spec = SpecState::kActiveOk) {
  DeviceHealth h;
  h.OK = true;
  h.Render = devicemgmt::DeviceHealthRender{full, partial, std::move(kind)};
  devicemgmt::DeviceHealthThemeSpec s{.Active = true, .Path = "/t/a.json"};
  switch (spec) {
    // Returns before Display is filled, so the active theme name is missing as well as the spec.
    case SpecState::kNone: return h;
    case SpecState::kActiveOk: s.RenderOk = true; break;
    case SpecState::kActiveFailed: s.RenderOk = false; break;
    // Leaves RenderOk absent, which differs from false but is just as bad for an active spec.
    case SpecState::kActiveNoFlag: break;
    case SpecState::kInactiveWithFlag: s.Active = false; s.RenderOk = true; break;
  }
  h.Display = devicemgmt::DeviceHealthDisplay{"gauge", s};
  return h;
}

// Both Target and LastTarget name the device; a case below changes LastTarget alone and the
// overlay proof fails.
DisplayStreamInfo HealthyStream() {
  return DisplayStreamInfo{.Healthy = true, .Running = true, .Target = kRenderWiFi, .LastTarget = kRenderWiFi};
}

// Three answers are checked per row because they vary independently: a clock advances without
// being healthy, and an unchanged usage picture is healthy without having advanced.
TEST(RenderProofTest, PredicateTable) {
  struct Case {
    std::string name;
    DeviceHealth reading;
    bool healthy;   // RenderHealthyFromHealth
    bool advanced;  // against {10, 4}
    bool overlay;   // CorrelatedOverlayProvesUsage with a healthy stream
  };
  const DeviceHealth baseline = Reading(10, 4, "usage");
  const std::vector<Case> cases = {
      {"partial +1, spec frame", Reading(10, 5, "theme_spec_frame"), true, true, false},
      {"full +1, spec usage", Reading(11, 4, "theme_spec_usage"), true, true, false},
      {"usage, nothing new", Reading(10, 4, "usage"), true, false, false},
      {"reboot", Reading(9, 40, "usage"), true, false, false},
      {"clock", Reading(10, 5, "clock"), false, true, false},
      {"reset overlay", Reading(10, 5, " reset "), false, true, true},
      {"update notice", Reading(11, 4, "update_notice"), false, true, true},
      {"overlay without advance", Reading(10, 4, "reset"), false, false, false},
      {"unknown kind", Reading(10, 5, "splash"), false, true, false},
      {"no full counter", Reading(std::nullopt, 5, "usage"), false, false, false},
      {"spec failed to draw", Reading(10, 5, "usage", SpecState::kActiveFailed), false, true, false},
      {"active spec without renderOk", Reading(10, 5, "usage", SpecState::kActiveNoFlag), false, true, false},
      {"inactive spec with renderOk", Reading(10, 5, "usage", SpecState::kInactiveWithFlag), false, true, false},
      {"no spec at all", Reading(10, 5, "usage", SpecState::kNone), true, true, false},
  };
  // The same healthy stream serves each row, so a false overlay column comes from the reading and
  // not from the stream.
  const DisplayStreamInfo stream = HealthyStream();
  for (const Case& c : cases) {
    EXPECT_EQ(RenderHealthyFromHealth(c.reading), c.healthy) << c.name;
    EXPECT_EQ(DisplayRenderAdvanced(baseline, c.reading), c.advanced) << c.name;
    EXPECT_EQ(CorrelatedOverlayProvesUsage(kRenderWiFi, baseline, c.reading, &stream), c.overlay) << c.name;
  }
  // An overlay proves nothing while the stream is not healthy for the target.
  DisplayStreamInfo other = HealthyStream();
  // Target still matches; only the address last sent to differs, and that is enough to refuse the
  // overlay.
  other.LastTarget = "http://10.0.0.9";
  EXPECT_FALSE(CorrelatedOverlayProvesUsage(kRenderWiFi, baseline, Reading(10, 5, "reset"), &other));
  EXPECT_FALSE(CorrelatedOverlayProvesUsage(kRenderWiFi, baseline, Reading(10, 5, "reset"), nullptr));

  // The three calls vary one condition at a time: an active theme under a kind that is not live, a
  // live kind, and no theme.
  EXPECT_TRUE(ActiveThemeNeedsFullRepairRender(Reading(1, 1, "boot")));
  EXPECT_FALSE(ActiveThemeNeedsFullRepairRender(Reading(1, 1, "clock")));
  EXPECT_FALSE(ActiveThemeNeedsFullRepairRender(Reading(1, 1, "boot", SpecState::kNone)));
}

// Polls on a counted clock: no real time passes.
struct CountedRenderTiming {
  Time now = kRenderT0;
  int sleeps = 0;
  // The callbacks hold this object's address, so it must stay in place until the wait returns.
  RenderWaitTiming timing() {
    return RenderWaitTiming{[this] { return now; }, [this](const Context& ctx, Duration d) -> Status {
                              // Tested before counting, so a cancelled wait leaves both the clock
                              // and sleeps untouched.
                              if (auto err = ctx.Err()) return Fail(*err);
                              ++sleeps;
                              now += d;
                              return Ok();
                            }};
  }
};

// The baseline is always {10, 4}, so a reading must go beyond that to count as new.
RenderWaitResult Wait(CountedRenderTiming& t, std::vector<Result<DeviceHealth>> readings,
                      const DisplayStreamInfo* stream = nullptr) {
  size_t i = 0;
  // Past the end the last reading repeats, which lets a single entry fill the whole wait. The list
  // must not be empty, as size() - 1 would wrap around.
  auto probe = [&]() { return readings[std::min(i++, readings.size() - 1)]; };
  return WaitForDisplayRenderPolling(Context::Background(), kRenderWiFi, kRenderWaitLimit, kRenderPollPeriod, t.timing(),
                                     probe, Reading(10, 4, "usage"), stream);
}

TEST(RenderWaitTest, ProvesOrExplainsWhyNot) {
  {
    CountedRenderTiming t;
    // The first reading is healthy but not new and the second is a failed probe; the third proves
    // the render after two sleeps, and the errors gathered on the way are cleared.
    auto r = Wait(t, {Reading(10, 4, "usage"), Fail(NewError("timeout")), Reading(10, 5, "theme_spec_frame")});
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(t.sleeps, 2);
    EXPECT_EQ(r.health.Render.PartialCount, 5u);
  }
  {
    // A reboot never advances: 12 s of polls, then the sentinel error.
    CountedRenderTiming t;
    auto r = Wait(t, {Reading(9, 40, "usage")});
    ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(Is(*r.err, ErrRenderCountersDidNotAdvance()));
    EXPECT_EQ(r.err->Message(), "display render not ready: render counters did not advance");
    // The deadline test is strict: the poll at 12 s is not late, so one more period passes before
    // the loop gives up.
    EXPECT_EQ(t.now - kRenderT0, seconds(12) + kRenderPollPeriod);
  }
  {
    CountedRenderTiming t;
    // The counters moved here, so the message names the kind instead of the counters.
    auto r = Wait(t, {Reading(10, 5, "clock")});
    EXPECT_EQ(r.err->Message(), "display render not ready: lastKind=clock");
  }
  {
    CountedRenderTiming t;
    DeviceHealth failing = Reading(10, 5, "splash", SpecState::kActiveFailed);
    // The kind is wrong too, but the device's own error comes first in the message, without its
    // surrounding spaces.
    failing.Display.ThemeSpec.RenderError = " asset_missing ";
    auto r = Wait(t, {failing});
    EXPECT_EQ(r.err->Message(), "display render not ready: asset_missing");
  }
  {
    // Read errors keep the last good reading; the last error is returned.
    CountedRenderTiming t;
    // The second entry repeats until the deadline, so the probe error is the last one set while
    // the health of the first entry remains.
    auto r = Wait(t, {Reading(10, 4, "usage"), Fail(NewError("get device health: EOF"))});
    EXPECT_EQ(r.err->Message(), "get device health: EOF");
    EXPECT_EQ(r.health.Render.FullCount, 10u);
  }
  {
    const DisplayStreamInfo stream = HealthyStream();
    CountedRenderTiming t;
    // Without the stream the same reading would not be accepted; with it the overlay counts and
    // the reading is marked as proof.
    auto r = Wait(t, {Reading(10, 5, "reset")}, &stream);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_TRUE(r.health.UsageOverlayProof);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the loop starts: one probe still runs, the first sleep fails at once, and
    // the reading's own reason is returned instead of the cancellation.
    cancel();
    CountedRenderTiming t;
    auto probe = [] { return Result<DeviceHealth>(Reading(10, 4, "usage")); };
    auto r = WaitForDisplayRenderPolling(ctx, kRenderWiFi, kRenderWaitLimit, kRenderPollPeriod, t.timing(), probe,
                                         Reading(10, 4, "usage"), nullptr);
    EXPECT_TRUE(Is(*r.err, ErrRenderCountersDidNotAdvance()));
    EXPECT_EQ(t.sleeps, 0);
  }
}

// Connected and paired are set, so readiness in the tests below turns on the stream, the health
// reading and the memory.
DeviceInfo ConnectedDevice(DisplayStreamInfo stream) {
  return DeviceInfo{.Target = kRenderWiFi, .Connected = true, .Paired = true, .Stream = std::move(stream)};
}

TEST(VerifiedHealthTest, MemoryVouchesForLostResponsesFor120Seconds) {
  // Each step works on the record left by the steps before it.
  DisplayVerifications memory;
  const DeviceHealth drawn = Reading(20, 7, "theme_spec_usage");
  // A reload proved the render while the stream was healthy.
  DeviceInfo d = WithVerifiedDeviceHealth(memory, kRenderWiFi, "tok", true, ConnectedDevice(HealthyStream()), drawn, kRenderT0);
  EXPECT_TRUE(d.Ready);
  EXPECT_TRUE(memory.Has(kRenderWiFi));

  // Later the stream reports lost responses; the device still shows usage.
  DisplayStreamInfo lost{.Running = true, .Target = kRenderWiFi, .ErrorCode = "display_send_failed"};
  // The address has a user part and a trailing slash yet finds the same record, since the key is
  // the public form. 120 s is the last moment that still counts.
  d = WithVerifiedDeviceHealth(memory, "http://u@10.0.0.5/", "tok", false, ConnectedDevice(lost), drawn,
                               kRenderT0 + seconds(120));
  EXPECT_TRUE(d.Ready);
  ASSERT_TRUE(d.Stream.has_value());
  EXPECT_TRUE(d.Stream->Healthy);
  EXPECT_EQ(d.Stream->Detail, "Glowdeck confirmed a freshly rendered image.");
  EXPECT_EQ(d.Stream->LastTarget, kRenderWiFi);
  // The blank send time is filled with the moment of verification, not with the later time of this
  // call.
  EXPECT_EQ(d.Stream->LastSentAt, FormatRFC3339(kRenderT0));
  EXPECT_TRUE(d.Stream->ErrorCode.empty());

  d = WithVerifiedDeviceHealth(memory, kRenderWiFi, "tok", false, ConnectedDevice(lost), drawn, kRenderT0 + seconds(121));
  // The call at 120 s did not renew the record, so one second later it is too old, and the stream
  // is handed back as reported.
  EXPECT_FALSE(d.Ready);
  EXPECT_EQ(d.Stream->ErrorCode, "display_send_failed");
  // Another token does not count.
  d = WithVerifiedDeviceHealth(memory, kRenderWiFi, "other", false, ConnectedDevice(lost), drawn, kRenderT0 + seconds(5));
  // The record itself stays; the next step needs it in place to see it dropped.
  EXPECT_FALSE(d.Ready);

  // Counters below the record: the device restarted; the record goes.
  d = WithVerifiedDeviceHealth(memory, kRenderWiFi, "tok", false, ConnectedDevice(lost), Reading(3, 1, "usage"),
                               kRenderT0 + seconds(10));
  // {3, 1} lies below the stored {20, 7}. The kind is usage and the age only 10 s, so the counters
  // alone decide.
  EXPECT_FALSE(d.Ready);
  EXPECT_FALSE(memory.Has(kRenderWiFi));

  // A remembering call whose render is not acceptable forgets the target.
  ASSERT_TRUE(
      WithVerifiedDeviceHealth(memory, kRenderWiFi, "tok", true, ConnectedDevice(HealthyStream()), drawn, kRenderT0).Ready);
  d = WithVerifiedDeviceHealth(memory, kRenderWiFi, "tok", true, ConnectedDevice(HealthyStream()), Reading(21, 7, "boot"),
                               kRenderT0 + seconds(1));
  // The counters rose and the stream is healthy; the kind "boot" alone makes the render
  // unacceptable.
  EXPECT_FALSE(d.Ready);
  EXPECT_FALSE(memory.Has(kRenderWiFi));

  ASSERT_TRUE(
      WithVerifiedDeviceHealth(memory, kRenderWiFi, "tok", true, ConnectedDevice(HealthyStream()), drawn, kRenderT0).Ready);
  // A blank target clears the whole memory.
  memory.Clear(" ");
  EXPECT_FALSE(memory.Has(kRenderWiFi));
}

TEST(VerifiedHealthTest, FoldsHealthIntoTheDevice) {
  // Text values carry spaces on purpose, to show that the fold trims them.
  DeviceHealth h = Reading(5, 6, " usage ");
  h.System = devicemgmt::DeviceHealthSystem{" boot-1 ", 1500, 2, " brownout "};
  h.WiFi = devicemgmt::DeviceHealthWiFi{.RSSI = -60, .Channel = 6};
  h.Standby = devicemgmt::DeviceHealthStandby{true, " /t/live.json ", ""};
  h.Settings.Standby = protocol::DeviceStandbySettings{};
  h.Settings.Standby->ScreensaverPath = " /s/saver.gif ";
  DeviceInfo d = WithDeviceHealth(ConnectedDevice(HealthyStream()), h, kRenderT0);
  ASSERT_TRUE(d.Health.has_value());
  // 1500 ms before the start time gives the reset time with its half second.
  EXPECT_EQ(EncodeRecord(*d.Health),
            R"({"ok":true,"bootId":"boot-1","uptimeMs":1500,"resetCount":2,"resetReason":"brownout",)"
            R"("lastResetAt":"2025-12-31T23:59:58.5Z","renderKind":"usage","wifi":{"rssi":-60,"channel":6}})");
  EXPECT_EQ(d.ActiveTheme, "gauge");
  EXPECT_EQ(EncodeRecord(*d.Standby), R"({"active":true,"liveThemePath":"/t/live.json","screensaverPath":"/s/saver.gif"})");
  EXPECT_TRUE(d.Display.has_value());
  EXPECT_TRUE(d.Ready);

  h.WiFi.RSSI = 0;  // no radio figures
  d = WithDeviceHealth(ConnectedDevice(HealthyStream()), h, kRenderT0);
  EXPECT_FALSE(d.Health->WiFi.has_value());
  d = WithDeviceHealth(ConnectedDevice(DisplayStreamInfo{.Running = true}), h, kRenderT0);
  // The health reading is the one that gave a ready device before; only the stream, no longer
  // healthy, differs.
  EXPECT_FALSE(d.Ready);
}

}  // namespace
}  // namespace glowdeck::companionapi
