/*
 * Checks the connection word, the grace period, the undrawn-theme run, the weak WiFi run and the
 * device key. Times are passed in as offsets from kT0, so no test sleeps or reads a clock. Small
 * builders make a configuration, a stream, a paired device and a theme spec, and the tests vary
 * one part at a time. Tests that follow a run reuse one ConnectionStates, so their samples depend
 * on the order they are sent in.
 */
#include "companionapi/connection_state.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace glowdeck::companionapi {
namespace {

using std::chrono::seconds;

constexpr char kWiFi[] = "http://10.0.0.5";
// Must not be the zero Time, which stands for never seen.
const Time kT0 = FromUnix(1767225600);

runtimeconfig::Config Configured(std::string id = "GD-1") {
  runtimeconfig::Config c;
  c.DeviceID = std::move(id);
  c.DeviceTarget = kWiFi;
  c.DeviceToken = "tok";
  return c;
}

// LastTarget is filled just for a healthy stream; the default target matches the one in
// Configured().
DisplayStreamInfo Stream(bool healthy, std::string code = "", std::string target = kWiFi) {
  return DisplayStreamInfo{.Healthy = healthy, .Running = true, .Target = target,
                           .LastTarget = healthy ? target : "", .ErrorCode = std::move(code)};
}

DeviceInfo Paired(std::optional<DisplayStreamInfo> stream, std::string target = kWiFi) {
  return DeviceInfo{.Target = std::move(target), .Paired = true, .Stream = std::move(stream)};
}

std::optional<devicemgmt::DeviceInfoDisplay> Spec(bool active, std::optional<bool> ok, std::string error = "",
                                                  std::string path = "/t/a.json", uint64_t tma = 0) {
  return devicemgmt::DeviceInfoDisplay{devicemgmt::DeviceInfoThemeSpec{
      .Active = active, .Path = std::move(path), .RenderOk = ok, .RenderError = std::move(error), .TmaBufferBytes = tma}};
}

TEST(ConnectionStateTest, Table) {
  struct Case {
    std::string name;
    ConnectionEvidence evidence;
    runtimeconfig::Config config;
    DeviceInfo device;
    std::string state;
    bool connected;
    bool ready;
    bool seenNow = false;  // lastSeenAt is now; else never seen, so empty
  };
  // With a health part the healthy stream still proves the connection but no longer sets Ready, so
  // the word is not ready.
  DeviceInfo with_health = Paired(Stream(true));
  with_health.Health = devicemgmt::DeviceInfoHealth{.OK = true};
  DeviceInfo undrawn_unknown = Paired(Stream(false));
  DeviceInfo spec_inactive = Paired(Stream(false));
  spec_inactive.Display = Spec(false, true);
  // The stream reports the cable device as not found, which counts as gone unless the device
  // answers or the cable check was inconclusive.
  DeviceInfo cable_gone = Paired(DisplayStreamInfo{.Running = true, .Target = "cable://glowdeck",
                                                   .Detail = "x", .ErrorCode = "device_not_found"},
                                 "cable://glowdeck");
  const std::vector<Case> cases = {
      {"no device id", {.freshAnswer = true}, Configured(""), Paired(Stream(true)), "setup_required", false, false},
      {"blank device id", {.freshAnswer = true}, Configured(" \t"), Paired(Stream(true)), "setup_required", false,
       false},
      {"healthy stream, no health part", {}, Configured(), Paired(Stream(true)), "ready", true, true, true},
      {"healthy stream, health decides", {.freshAnswer = true}, Configured(), with_health,
       "provider_setup_required", true, false, true},
      // The status answer reports another device at the address as no fresh answer.
      {"identity mismatch", {.identityMismatch = true}, Configured(), Paired(Stream(true)),
       "reconnecting", false, false},
      {"fresh answer, provider setup", {.freshAnswer = true}, Configured(),
       Paired(Stream(false, "provider_setup_required")), "provider_setup_required", true, false, true},
      {"fresh answer, theme state unknown", {.freshAnswer = true}, Configured(), undrawn_unknown,
       "provider_setup_required", true, false, true},
      {"fresh answer, no active spec", {.freshAnswer = true}, Configured(), spec_inactive, "setup_required", true,
       false, true},
      {"nothing now", {}, Configured(), Paired(Stream(false)), "reconnecting", false, false},
      {"cable gone", {}, Configured(), cable_gone, "reconnecting", false, false},
      // A cable device that answers now is not gone, whatever the stream
      // last said.
      {"cable answered now", {.freshAnswer = true}, Configured(), cable_gone, "provider_setup_required", true, false,
       true},
  };
  for (const Case& c : cases) {
    // A new object for each row: most rows share the id GD-1, and a sighting kept from one row
    // would give the next its 75 s of grace.
    ConnectionStates states;
    DeviceInfo d = states.WithConfiguredConnectionState(c.evidence, c.config, c.device, kT0);
    EXPECT_EQ(d.ConnectionState, c.state) << c.name;
    EXPECT_EQ(d.Connected, c.connected) << c.name;
    EXPECT_EQ(d.Ready, c.ready) << c.name;
    EXPECT_EQ(d.Active, !TrimSpace(c.config.DeviceID).empty()) << c.name;
    EXPECT_EQ(d.LastSeenAt, c.seenNow ? FormatRFC3339Nano(kT0) : "") << c.name;
  }
}

TEST(ConnectionStateTest, GraceOf75SecondsAfterTheLastAnswer) {
  ConnectionStates states;
  const auto cfg = Configured();
  // Sets lastSeenAt to kT0. The later calls bring no evidence, so they leave it there and their
  // ages count from this one answer.
  DeviceInfo seen = states.WithConfiguredConnectionState({.freshAnswer = true}, cfg, Paired(Stream(false)), kT0);
  EXPECT_TRUE(seen.Connected);
  struct Case {
    int64_t after;
    bool connected;
  };
  for (const Case& c : {Case{60, true}, Case{75, true}, Case{76, false}}) {
    DeviceInfo d = states.WithConfiguredConnectionState({}, cfg, Paired(Stream(false)), kT0 + seconds(c.after));
    EXPECT_EQ(d.Connected, c.connected) << c.after;
    // Grace holds Connected but not the word: without an answer or stream evidence the state is
    // reconnecting even while the device counts as connected.
    EXPECT_EQ(d.ConnectionState, "reconnecting") << c.after;
    EXPECT_EQ(d.LastSeenAt, FormatRFC3339Nano(kT0)) << c.after;
  }
  // No grace for another device at the address, for an unpaired device, or
  // once the cable is known gone.
  EXPECT_FALSE(states
                   .WithConfiguredConnectionState({.identityMismatch = true}, cfg, Paired(Stream(false)),
                                                  kT0 + seconds(10))
                   .Connected);
  DeviceInfo unpaired = Paired(Stream(false));
  unpaired.Paired = false;
  EXPECT_FALSE(states.WithConfiguredConnectionState({}, cfg, unpaired, kT0 + seconds(10)).Connected);
  // The record is found by the configured id and not by this cable target, so the sighting at kT0
  // applies here and it is the cable error that withholds the grace.
  DeviceInfo gone = Paired(DisplayStreamInfo{.Target = "cable://glowdeck", .ErrorCode = "device_not_found"},
                           "cable://glowdeck");
  EXPECT_FALSE(states.WithConfiguredConnectionState({}, cfg, gone, kT0 + seconds(10)).Connected);
  EXPECT_TRUE(
      states.WithConfiguredConnectionState({.cableInconclusive = true}, cfg, gone, kT0 + seconds(10)).Connected);
}

TEST(ConnectionStateTest, UndrawnThemeAfterThreeSeconds) {
  ConnectionStates states;
  const auto cfg = Configured();
  // Every poll is a fresh answer from a paired device, so the word reflects the theme and the
  // stream and not a lost connection. The calls share one record and must stay in time order.
  auto poll = [&](int64_t at, std::optional<devicemgmt::DeviceInfoDisplay> display, std::string code = "") {
    DeviceInfo d = Paired(Stream(false, code));
    d.Display = std::move(display);
    return states.WithConfiguredConnectionState({.freshAnswer = true}, cfg, d, kT0 + seconds(at)).ConnectionState;
  };
  EXPECT_EQ(poll(0, Spec(true, false, "asset_missing")), "provider_setup_required");
  EXPECT_EQ(poll(4, Spec(true, false, "asset_missing")), "display_render_failed");
  // The stream blaming provider setup wins.
  EXPECT_EQ(poll(5, Spec(true, false, "asset_missing"), "provider_setup_required"), "provider_setup_required");
  // Another spec path restarts the count; so does a gap of more than 15 s.
  EXPECT_EQ(poll(6, Spec(true, false, "asset_missing", "/t/b.json")), "provider_setup_required");
  // The last failure was at 6, so the gap is 16 s and a new run starts at 22; at 25 it is exactly
  // 3 s old, which is enough.
  EXPECT_EQ(poll(22, Spec(true, false, "asset_missing", "/t/b.json")), "provider_setup_required");
  EXPECT_EQ(poll(25, Spec(true, false, "asset_missing", "/t/b.json")), "display_render_failed");
  // A render that works again clears the run.
  EXPECT_EQ(poll(26, Spec(true, true)), "provider_setup_required");
  EXPECT_EQ(poll(27, Spec(true, false, "asset_missing", "/t/b.json")), "provider_setup_required");
  // A gap of exactly 15 s keeps the run; an answer without a display part
  // neither breaks nor extends it.
  EXPECT_EQ(poll(42, Spec(true, false, "asset_missing", "/t/b.json")), "display_render_failed");
  // This answer does not count as a failure, so at 51 the gap is 9 s since the one at 42, and the
  // run still dates from 27.
  EXPECT_EQ(poll(50, std::nullopt), "provider_setup_required");
  EXPECT_EQ(poll(51, Spec(true, false, "asset_missing", "/t/b.json")), "display_render_failed");

  struct Tolerated {
    std::string error;
    uint64_t tma;
    bool undrawn;
  };
  // The buffer error is tolerated when a buffer size is reported, as with 4096, and counts as
  // undrawn with 0.
  for (const Tolerated& t : {Tolerated{"low_heap", 0, false}, Tolerated{"parse_fail", 0, false},
                             Tolerated{"low_heap_full_render", 0, false}, Tolerated{"low_heap_tma_buffer", 4096, false},
                             Tolerated{"low_heap_tma_buffer", 0, true}, Tolerated{"", 0, true}}) {
    ConfiguredDeviceConnection record;
    auto spec = Spec(true, false, t.error, "/t/a.json", t.tma);
    // The first failure only starts the run; the second lies on the 3 s limit, which already
    // counts.
    EXPECT_FALSE(record.ThemeStaysUndrawn(spec, kT0)) << t.error;
    EXPECT_EQ(record.ThemeStaysUndrawn(spec, kT0 + seconds(3)), t.undrawn) << t.error << " " << t.tma;
  }
}

TEST(ConnectionStateTest, WeakWiFiHysteresisAndThreshold) {
  ConnectionStates s;
  // Takes seconds as a double for steps such as 3.5. The samples go to one object, so each
  // expectation depends on the ones before it.
  auto sample = [&](double at, int64_t rssi, std::string_view env = "") {
    return s.WiFiSignalStaysWeak("10.0.0.5/", rssi, env,
                                 kT0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(at)));
  };
  EXPECT_FALSE(sample(0, -85));
  EXPECT_TRUE(sample(3.5, -85));
  EXPECT_TRUE(sample(4, -78));   // within 3 dB of the threshold: still weak
  EXPECT_FALSE(sample(5, -76));  // climbed above threshold + 3
  EXPECT_FALSE(sample(6, -78));  // a new run starts below the threshold only
  EXPECT_FALSE(sample(7, -81));
  // This is 2.9 s after the start at 7, just short; at 10 the run is 3 s old.
  EXPECT_FALSE(sample(9.9, -81));
  EXPECT_TRUE(sample(10, -81));
  // Samples more than 300 s apart never make a run; 300 s apart still do.
  EXPECT_FALSE(sample(400, -90));
  // This is 301 s after the sample at 400, so the run starts over; the next one comes 300 s later
  // and continues it.
  EXPECT_FALSE(sample(701, -90));
  EXPECT_TRUE(sample(1001, -90));
  // At the threshold is weak; once named, up to 3 dB above it still is.
  EXPECT_TRUE(sample(1002, -77));
  EXPECT_FALSE(sample(1003, -76));
  EXPECT_FALSE(sample(1004, -80));
  EXPECT_TRUE(sample(1007, -80));
  // A run not yet named has no hysteresis: 1 dB above the threshold ends it.
  EXPECT_FALSE(sample(1400, -85));
  EXPECT_FALSE(sample(1401, -79));
  EXPECT_FALSE(sample(1403.5, -85));
  EXPECT_TRUE(sample(1406.5, -85));
  // The threshold from the environment; zero, positive, letters or a
  // number with a unit mean -80.
  for (std::string_view env : {"-70", " -70 "}) {
    // A sample of -75 is weak against -70 but not against the default -80, so the result shows
    // which threshold was used.
    ConnectionStates fresh;
    EXPECT_FALSE(fresh.WiFiSignalStaysWeak(kWiFi, -75, env, kT0));
    EXPECT_TRUE(fresh.WiFiSignalStaysWeak(kWiFi, -75, env, kT0 + seconds(4))) << env;
  }
  for (std::string_view env : {"5", "0", "weak", "-70dBm"}) {
    ConnectionStates fresh;
    // A sample of -79 is just above the default -80 and so not weak, while it would be weak
    // against 5, 0 or -70.
    EXPECT_FALSE(fresh.WiFiSignalStaysWeak(kWiFi, -79, env, kT0));
    EXPECT_FALSE(fresh.WiFiSignalStaysWeak(kWiFi, -79, env, kT0 + seconds(4))) << env;
  }
}

TEST(ConnectionStateTest, DeviceKey) {
  EXPECT_EQ(ConfiguredDeviceKey(Configured(" GD-1 ")), "id:gd-1");
  runtimeconfig::Config by_target;
  // The user, the password and the trailing slash drop out of the key, so the same address written
  // with or without them finds one record.
  by_target.DeviceTarget = "HTTP://u:p@Glowdeck.local/";
  EXPECT_EQ(ConfiguredDeviceKey(by_target), "target:http://glowdeck.local");
}

}  // namespace
}  // namespace glowdeck::companionapi
