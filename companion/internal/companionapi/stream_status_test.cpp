/*
 * Checks how log lines and service states become stream records, and how those records are then
 * judged and waited for. StreamStatusTest writes log files through StreamLogFixture and inspects
 * them at a clock fixed at kNow, so an age such as 120 s is exact and the edges of the freshness
 * limit can be tested. The remaining suites build their records or text by hand and touch no log;
 * the wait tests move their own clock with each sleep.
 */
#include "companionapi/stream_status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "companionapi/stream_log_fixture.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr int64_t kNow = 1767225600;
constexpr char kStreamWiFi[] = "http://10.0.0.5";
// Differs from the default label, which is accepted without a start marker when the service state
// is used. This one needs its marker either way.
constexpr char kLabel[] = "com.example.custom";

Time Ago(int64_t seconds) { return FromUnix(kNow - seconds); }

// Logs written by the real writer (one folder each) and the inputs an
// inspection reads, at a fixed now.
class StreamStatusTest : public ::testing::Test {
 protected:
  // The folder is named after the number of logs so far, so the first goes to "0" and files do not
  // mix. Holding each fixture by unique_ptr keeps earlier references valid when the vector grows.
  StreamLogFixture& NewLog() {
    logs_.push_back(std::make_unique<StreamLogFixture>(fmt::format("{}/{}/daemon.out.log", home_.path(), logs_.size())));
    return *logs_.back();
  }
  StreamInspectInputs Inputs(const StreamLogFixture& log, std::string label) {
    return StreamInspectInputs{[] { return FromUnix(kNow); }, log.path(), std::move(label),
                               [this](const Context&, std::string_view) -> Result<std::string> {
                                 ++service_reads_;
                                 // An empty service_state_ plays the failed lookup, which an
                                 // inspection reports as not loaded.
                                 if (service_state_.empty()) return std::unexpected(NewError("no service"));
                                 // The state sits between other lines, so the parser has to search
                                 // for it.
                                 return "path = /x\nstate = " + service_state_ + "\npid = 4\n";
                               }};
  }
  // By default nothing is hidden by since, and the label is the default one.
  DisplayStreamInfo Inspect(const StreamLogFixture& log, std::string_view target, std::function<bool()> running,
                            Time since = Time{}, std::string label = runtimepaths::kDefaultLaunchAgentLabel) {
    return InspectDisplayStreamAfterRunning(Context::Background(), target, since, running,
                                            Inputs(log, std::move(label)));
  }

  glowdeck::testing::TempDir home_;
  std::vector<std::unique_ptr<StreamLogFixture>> logs_;
  std::string service_state_;
  int service_reads_ = 0;
};

// Being a non-empty function, this also makes the inspection skip the service and demand a start
// marker, even for the default label.
const std::function<bool()> kRunning = [] { return true; };

TEST_F(StreamStatusTest, DetailSentences) {
  struct Case {
    std::string name;
    std::function<void(StreamLogFixture&)> log;
    std::string target;
    std::string detail;
    bool healthy = false;
    // Empty means no error is expected; the loop then wants ErrorAt empty as well.
    std::string code;
  };
  // Each log starts with this run's marker 500 s ago.
  auto run = [](StreamLogFixture& l) -> StreamLogFixture& { return l.At(Ago(500)).Marker(runtimepaths::kDefaultLaunchAgentLabel); };
  // The ages 119, 120 and 121 s pin the inclusive limit. In "no marker" the frame is fresh but
  // cannot be tied to this run, so it is ignored. In "error in the frame's second" both lines
  // carry the same time and the error wins. In "stale error" the error is newer than the frame,
  // yet at 150 s too old to report, so the frame's age gives the sentence. The "USB" case shows
  // that the transport is compared without regard to letter case.
  const std::vector<Case> cases = {
      {"no target", [&](auto& l) { run(l); }, "  ", "No Glowdeck target configured."},
      {"no marker", [](auto& l) { l.At(Ago(5)).Sent(kStreamWiFi); }, kStreamWiFi, "Display stream is starting."},
      {"119 s", [&](auto& l) { run(l).At(Ago(119)).Sent(kStreamWiFi); }, kStreamWiFi, "Display stream is sending usage frames.",
       true},
      {"120 s", [&](auto& l) { run(l).At(Ago(120)).Sent(kStreamWiFi); }, kStreamWiFi, "Display stream is sending usage frames.",
       true},
      {"121 s", [&](auto& l) { run(l).At(Ago(121)).Sent(kStreamWiFi); }, kStreamWiFi, "Last usage frame is too old."},
      {"no frame", [&](auto& l) { run(l); }, kStreamWiFi, "Display stream has not sent usage yet."},
      {"other target", [&](auto& l) { run(l).At(Ago(5)).Sent("http://10.0.0.9"); }, kStreamWiFi,
       "Display stream is sending to another Glowdeck."},
      {"user info only differs", [&](auto& l) { run(l).At(Ago(5)).Sent("http://u:p@10.0.0.5/"); }, kStreamWiFi,
       "Display stream is sending usage frames.", true},
      {"cable over wifi", [&](auto& l) { run(l).At(Ago(5)).Sent(kStreamWiFi); }, "cable://glowdeck",
       "Display stream is using another connection mode."},
      {"cable", [&](auto& l) { run(l).At(Ago(5)).Sent("cable://glowdeck", "USB"); }, "cable://glowdeck",
       "Display stream is sending usage frames.", true},
      {"newer error wins",
       [&](auto& l) { run(l).At(Ago(10)).Sent(kStreamWiFi).At(Ago(5)).CycleError("code=x op=send-line"); }, kStreamWiFi,
       "Display stream could not send to Glowdeck and is reconnecting.", false, "display_send_failed"},
      {"error in the frame's second",
       [&](auto& l) { run(l).At(Ago(10)).Sent(kStreamWiFi).CycleTimeout("code=runtime/cycle-timeout op=collect"); }, kStreamWiFi,
       "Display stream timed out and is reconnecting.", false, "display_stream_timeout"},
      {"error before frame",
       [&](auto& l) { run(l).At(Ago(10)).CycleError("code=x op=send-line").At(Ago(5)).Sent(kStreamWiFi); }, kStreamWiFi,
       "Display stream is sending usage frames.", true},
      {"stale error",
       [&](auto& l) { run(l).At(Ago(200)).Sent(kStreamWiFi).At(Ago(150)).CycleError("code=x op=send-line"); }, kStreamWiFi,
       "Last usage frame is too old."},
      {"error without frame", [&](auto& l) { run(l).At(Ago(30)).CycleError("code=runtime/no-providers"); }, kStreamWiFi,
       "Glowdeck is connected, but AI usage is not ready yet.", false, "provider_setup_required"},
      {"stale error without frame", [&](auto& l) { run(l).At(Ago(121)).CycleError("code=runtime/no-providers"); },
       kStreamWiFi, "Display stream has not sent usage yet."},
      // A line is what it begins with: a label quoting an error line is a
      // frame, a collector line quoting a frame line is no frame.
      {"label quoting an error",
       [&](auto& l) {
         protocol::Frame f;
         f.V = 1;
         f.Provider = "claude";
         f.Label = "cycle error: op=send-line err=status=401";
         f.Session = 10;
         // Frame and label share one time, so if the quoted text were taken for an error, the tie
         // rule would report it and the stream would not be healthy.
         run(l).At(Ago(5)).Sent(kStreamWiFi, "wifi", "GD-1", f);
       },
       kStreamWiFi, "Display stream is sending usage frames.", true},
      {"collector line quoting a frame",
       [&](auto& l) {
         // The real frame is 400 s old and the quoted one 5 s. Counting the quote would move the
         // last frame inside the limit, so "too old" shows it was skipped.
         run(l).At(Ago(400)).Sent(kStreamWiFi).At(Ago(5)).Line(
             R"(collector fetch-all err="tool said: sent frame -> http://10.0.0.5 transport=wifi")");
       },
       kStreamWiFi, "Last usage frame is too old."},
  };
  for (const Case& c : cases) {
    // A fresh log for each case keeps one case's lines from deciding the next.
    StreamLogFixture& log = NewLog();
    c.log(log);
    DisplayStreamInfo info = Inspect(log, c.target, kRunning);
    EXPECT_EQ(info.Detail, c.detail) << c.name;
    EXPECT_EQ(info.Healthy, c.healthy) << c.name;
    EXPECT_EQ(info.ErrorCode, c.code) << c.name;
    EXPECT_EQ(info.ErrorAt.empty(), c.code.empty()) << c.name;
  }
}

TEST_F(StreamStatusTest, RunningStateDecidesBeforeTheLog) {
  StreamLogFixture& log = NewLog();
  log.At(Ago(5)).Sent(kStreamWiFi);
  DisplayStreamInfo info = Inspect(log, kStreamWiFi, [] { return false; });
  EXPECT_EQ(info.Detail, "Display stream is not running.");
  // The log does hold a frame from 5 s ago; an empty LastSentAt shows that the inspection ended
  // before reading it.
  EXPECT_TRUE(info.LastSentAt.empty());
  // A supplied running function replaces the service lookup, even when it says no.
  EXPECT_EQ(service_reads_, 0);

  // Without a running function the service state is read and the default
  // label needs no marker.
  info = Inspect(log, kStreamWiFi, nullptr);
  // service_state_ has not been set yet, so the lookup itself fails. That gives a different
  // sentence from a service that answers with a state that does not count as running.
  EXPECT_EQ(info.Detail, "Display stream is not loaded.");
  service_state_ = "spawn scheduled";
  info = Inspect(log, kStreamWiFi, nullptr);
  EXPECT_TRUE(info.Healthy);
  EXPECT_EQ(info.LastSentAt, FormatRFC3339(Ago(5)));
  EXPECT_EQ(info.LastTarget, kStreamWiFi);
  EXPECT_EQ(info.DeviceID, "GD-1");
  // The lookup succeeds here, but "queued" is not among the accepted states.
  service_state_ = "queued";
  EXPECT_EQ(Inspect(log, kStreamWiFi, nullptr).Detail, "Display stream is not running.");
  // A custom label without its marker: still starting.
  service_state_ = "running";
  EXPECT_EQ(Inspect(log, kStreamWiFi, nullptr, Time{}, kLabel).Detail, "Display stream is starting.");
}

TEST_F(StreamStatusTest, SinceHidesOlderLines) {
  StreamLogFixture& log = NewLog();
  log.At(Ago(500)).Marker(kLabel).At(Ago(50)).Sent(kStreamWiFi).At(Ago(40)).CycleError("code=x op=send-line");
  // The cutoff of 30 s ago hides both the frame at 50 s and the error at 40 s, although both are
  // well within the freshness limit.
  DisplayStreamInfo info = Inspect(log, kStreamWiFi, kRunning, Ago(30), kLabel);
  EXPECT_EQ(info.Detail, "Display stream has not sent usage yet.");
  EXPECT_TRUE(info.ErrorCode.empty());
  // A cutoff of 45 s ago falls between the two lines: the frame is hidden, the error remains and
  // is reported without a frame.
  info = Inspect(log, kStreamWiFi, kRunning, Ago(45), kLabel);
  EXPECT_EQ(info.ErrorCode, "display_send_failed");
  EXPECT_EQ(info.ErrorAt, FormatRFC3339(Ago(40)));
  // since before the boundary: the boundary holds.
  log.At(Ago(20)).Marker(kLabel);
  // The new marker moves the cutoff from 45 s to 20 s ago, so the error at 40 s, reported by the
  // inspection before, now belongs to an earlier run.
  info = Inspect(log, kStreamWiFi, kRunning, Ago(45), kLabel);
  EXPECT_EQ(info.Detail, "Display stream has not sent usage yet.");
}

TEST(WithDisplayStreamInfoTest, AttachesAndAdjustsTheDevice) {
  DeviceInfo cable{.Target = "cable://glowdeck", .DeviceID = "GD-1", .Paired = true, .Ready = true};
  // The id differs from the device's only in letter case, which must still match. Target is left
  // blank so that it is filled in from the device. LastSentAt only has to be non-empty here.
  DisplayStreamInfo healthy{.DeviceID = "gd-1", .Healthy = true, .Running = true, .LastSentAt = "x"};
  DeviceInfo d = WithDisplayStreamInfo(cable, healthy);
  ASSERT_TRUE(d.Stream.has_value());
  EXPECT_TRUE(d.Stream->Healthy);
  EXPECT_EQ(d.Stream->Target, "cable://glowdeck");
  EXPECT_TRUE(d.Ready);

  // The record still says healthy, so the change to unhealthy below comes from the id check alone.
  healthy.DeviceID = "GD-2";
  // The device is passed by value, so cable itself still has Ready set from its construction.
  d = WithDisplayStreamInfo(cable, healthy);
  EXPECT_EQ(d.Stream->ErrorCode, "device_frame_mismatch");
  EXPECT_EQ(d.Stream->Detail, "Waiting for an image from the selected Glowdeck.");
  EXPECT_FALSE(d.Ready);

  DeviceInfo wifi{.Target = kStreamWiFi, .Paired = true, .Ready = true};
  // The one code that leaves an unhealthy stream's device ready.
  d = WithDisplayStreamInfo(wifi, DisplayStreamInfo{.Running = true, .ErrorCode = "provider_setup_required"});
  EXPECT_TRUE(d.Ready);
  // Paired is cleared by the code, Ready because the stream is unhealthy.
  d = WithDisplayStreamInfo(wifi, DisplayStreamInfo{.Running = true, .ErrorCode = "device_pairing_required"});
  EXPECT_FALSE(d.Paired);
  EXPECT_FALSE(d.Ready);

  // Only an error code: the record counts as empty and is left out.
  DeviceInfo bare{.Ready = true};
  d = WithDisplayStreamInfo(bare, DisplayStreamInfo{.DeviceID = "x", .ErrorCode = "display_send_failed"});
  EXPECT_FALSE(d.Stream.has_value());
  auto json = record::Marshal(DisplayStreamInfo{});
  ASSERT_TRUE(json.has_value());
  // Empty text fields are left out of the JSON, while the two flags are written even when false.
  EXPECT_EQ(*json, R"({"healthy":false,"running":false})");
}

TEST(StreamPredicatesTest, Table) {
  struct Case {
    std::string name;
    // Optional, so that the absent case can be passed on as a null pointer.
    std::optional<DisplayStreamInfo> stream;
    bool safe, healthy, setup, ready, lost;
  };
  // The flags follow the order safe, healthy, setup, ready, lost, and ready is true exactly where
  // healthy or setup is. Without a last target a stream is still safe but not healthy, since
  // nothing shows where its frames went. The spaces around "display_send_failed" check that codes
  // are trimmed before they are compared.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, false, false, false, false},
      {"healthy", DisplayStreamInfo{.Healthy = true, .Running = true, .Target = kStreamWiFi, .LastTarget = kStreamWiFi}, true,
       true, false, true, false},
      {"healthy, no last target", DisplayStreamInfo{.Healthy = true, .Running = true, .Target = kStreamWiFi}, true, false,
       false, false, false},
      {"not running", DisplayStreamInfo{.Healthy = true, .Target = kStreamWiFi, .LastTarget = kStreamWiFi}, false, false, false,
       false, false},
      {"send failed", DisplayStreamInfo{.Running = true, .Target = kStreamWiFi, .ErrorCode = " display_send_failed "}, true,
       false, false, false, true},
      {"other last target",
       DisplayStreamInfo{.Healthy = true, .Running = true, .Target = kStreamWiFi, .LastTarget = "http://10.0.0.9"}, false,
       false, false, false, false},
      {"provider setup", DisplayStreamInfo{.Running = true, .Target = kStreamWiFi, .ErrorCode = "provider_setup_required"},
       false, false, true, true, false},
  };
  for (const Case& c : cases) {
    const DisplayStreamInfo* s = c.stream ? &*c.stream : nullptr;
    EXPECT_EQ(DisplayStreamSafeForProof(s, kStreamWiFi), c.safe) << c.name;
    // User info and a trailing slash are added to the address to show that neither affects the
    // match.
    EXPECT_EQ(DisplayStreamHealthyForTarget(s, "http://u@10.0.0.5/"), c.healthy) << c.name;
    EXPECT_EQ(ProviderSetupStreamForTarget(s, kStreamWiFi), c.setup) << c.name;
    EXPECT_EQ(DisplayStreamReadyForDevice(s, kStreamWiFi), c.ready) << c.name;
    EXPECT_EQ(DisplayStreamLostResponseForTarget(s, kStreamWiFi), c.lost) << c.name;
  }
  // Row 1 passes with a real target, so only the blank target can cause the refusal.
  EXPECT_FALSE(DisplayStreamSafeForProof(&*cases[1].stream, " "));
}

TEST(ParseDisplayStreamLaunchStateTest, FirstStateLine) {
  // Covers the indentation, the trailing spaces and the second state line, which must not replace
  // the first.
  EXPECT_EQ(ParseDisplayStreamLaunchState("path = /x\n  state = running  \nstate = stopped"), "running");
  EXPECT_EQ(ParseDisplayStreamLaunchState("path = /x\nstatus = running"), "");
}

// Probes on a counted clock: no real time passes.
struct CountedTiming {
  Time now = FromUnix(kNow);
  int sleeps = 0;
  // The returned functions point back to this object, so it must outlive them. The sleep advances
  // now by d, which is how the loop under test reaches its deadline.
  StreamWaitTiming timing() {
    return StreamWaitTiming{[this] { return now; },
                            [this](const Context& ctx, Duration d) -> Status {
                              // An ended context fails before the clock moves or the sleep is
                              // counted.
                              if (ctx.Err()) return std::unexpected(*ctx.Err());
                              ++sleeps;
                              now += d;
                              return Ok();
                            }};
  }
};

TEST(WaitForDisplayStreamTest, StopsOnHealthPairingStopCheckOrTimeout) {
  DisplayStreamInfo pairing{.Running = true, .ErrorCode = "device_pairing_required"};
  {
    CountedTiming t;
    int probes = 0;
    auto info = WaitForDisplayStreamAfterProbe(Context::Background(), true, std::chrono::seconds(10), t.timing(),
                                               [&] { ++probes; return pairing; }, nullptr);
    // The pairing check comes before the first sleep, so one probe is enough.
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(info.ErrorCode, "device_pairing_required");
  }
  {
    // Without stopping on pairing it waits out the timeout: probes at 0, 0.5 ... 10.5 s.
    CountedTiming t;
    int probes = 0;
    auto info = WaitForDisplayStreamAfterProbe(Context::Background(), false, std::chrono::seconds(10), t.timing(),
                                               [&] { ++probes; return pairing; }, nullptr);
    // After the probe at exactly 10 s the deadline is not yet passed, so a 21st sleep leads to the
    // 22nd probe at 10.5 s.
    EXPECT_EQ(probes, 22);
    EXPECT_EQ(info.ErrorCode, "device_pairing_required");
  }
  {
    CountedTiming t;
    int probes = 0;
    auto info = WaitForDisplayStreamAfterProbe(
        Context::Background(), false, std::chrono::seconds(10), t.timing(),
        [&] { return DisplayStreamInfo{.Healthy = ++probes == 3}; }, nullptr);
    EXPECT_TRUE(info.Healthy);
    // The third probe is the healthy one, and sleeps fall only between probes.
    EXPECT_EQ(t.sleeps, 2);
  }
  {
    CountedTiming t;
    auto info = WaitForDisplayStreamAfterProbe(
        Context::Background(), false, std::chrono::seconds(10), t.timing(), [] { return DisplayStreamInfo{.Detail = "x"}; },
        [](const DisplayStreamInfo& s) { return s.Detail == "x"; });
    // The stop check accepts the first record, so the loop returns before it sleeps.
    EXPECT_EQ(t.sleeps, 0);
  }
}

}  // namespace
}  // namespace glowdeck::companionapi
