/*
 * Checks how a display cycle picks its device, when the pairing token may travel with a frame, and
 * what gets written back to the configuration. Harness turns an in-memory configuration and a few
 * canned answers into a RuntimeDeps whose callbacks point back into it, so a test edits a field
 * between calls to play a new hello, search result or configuration. Its counters and Recorder
 * then show which calls, saves and events a step caused. A RuntimeState reused across calls stands
 * for one worker's memory from cycle to cycle. ConfiguredConnectionMode takes no RuntimeDeps and
 * is therefore tested against a file in a temporary directory.
 */
#include "daemon/device_target.hpp"

#include <gtest/gtest.h>

#include "daemon/runtime_error.hpp"
#include "daemon/test_fakes.hpp"
#include "errcode/errcode.hpp"
#include "transport/wifi_target.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::daemon {
namespace {

using testfakes::Recorder;
using glowdeck::testing::TempDir;

// The public form loses the token parameter alone: "z=1&a=2" keeps its order, "token=old&b=1"
// becomes "b=1", and the "?" goes too when nothing is left behind it.
TEST(DeviceTargetTokens, TargetForms) {
  struct Case {
    std::string target, public_form;
  };
  const Case cases[] = {
      {"http://10.0.0.5", "http://10.0.0.5"},
      {"http://10.0.0.5/?z=1&a=2", "http://10.0.0.5/?z=1&a=2"},
      {"http://10.0.0.5?token=old&b=1", "http://10.0.0.5?b=1"},
      {" http://10.0.0.5?token=old\n", "http://10.0.0.5"},
      // Not a URL with a scheme: left alone, token and all.
      {"10.0.0.5?token=secret", "10.0.0.5?token=secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicDeviceTarget(c.target), c.public_form) << c.target;
  EXPECT_TRUE(IsSameTarget(" HTTP://Glowdeck-A.lan// ", "http://glowdeck-a.lan"));
  EXPECT_FALSE(IsSameTarget("http://10.0.0.5", "http://10.0.0.6"));
  // Port 8080, the path and the one trailing dot are ignored here. The next line shows that the
  // whole host must match: "glowdeck.local.example" only begins with the legacy name.
  EXPECT_TRUE(IsLegacyMDNSTarget("http://GLOWDECK.local.:8080/x"));
  EXPECT_FALSE(IsLegacyMDNSTarget("http://glowdeck.local.example"));
  EXPECT_FALSE(ParseDeviceTarget("http://"));
  EXPECT_TRUE(ParseDeviceTarget(" http://10.0.0.5 "));
}

// A worker dependency record over an in-memory config.json.
struct Harness {
  // Gives homeDir a real directory to return; loadConfig and saveConfig ignore the path they
  // receive and work on the config member instead.
  TempDir home;
  Recorder rec;
  runtimeconfig::Config config;
  // False plays an unreadable config.json; the contents of config stay as they are.
  bool config_loads = true;
  // Shared by all records Deps() makes from this harness, so the counts add up over a whole test.
  int saves = 0, caps_reads = 0, discoveries = 0;
  // Both answers fail until a test sets them. A WiFi test that leaves caps alone thus gets a
  // failed hello, which is what sends the cycle on to discovery.
  Result<protocol::DeviceCapabilities> caps = Fail(NewError("no answer"));
  Result<transport::WiFiDiscoveryResult> discovered = Fail(NewError("nothing found"));

  // The callbacks capture this and read the fields when called, not when the record is built. The
  // harness must therefore outlive the record and stay in place, and changing caps or config
  // affects records already handed out.
  RuntimeDeps Deps(std::string transport) {
    RuntimeDeps d;
    d.transportName = std::move(transport);
    d.homeDir = [this]() -> Result<std::string> { return home.path(); };
    d.loadConfig = [this](const std::string&) -> Result<runtimeconfig::Config> {
      if (!config_loads) return Fail(NewError("parse runtime config: broken"));
      return config;
    };
    // Replaces the whole configuration, so the next loadConfig returns what was just saved, as a
    // file would.
    d.saveConfig = [this](const std::string&, const runtimeconfig::Config& c) -> Status {
      ++saves;
      config = c;
      return Ok();
    };
    // Accepts any port name unchanged. A cable test that wants the port lookup to fail has to
    // install resolveUSBDevice itself.
    d.resolvePort = [](const std::string& t) -> Result<std::string> { return t; };
    d.deviceCaps = [this](const transport::DeviceTarget&) {
      ++caps_reads;
      return caps;
    };
    d.discoverWiFi = [this](const std::vector<std::string>&) {
      ++discoveries;
      return discovered;
    };
    d.logf = [this](std::string_view m) { rec.Log(m); };
    d.record = [this](const timeline::Event& e) { rec.Record(e); };
    return d;
  }
};

// A complete hello from a device on the cable. The limit of 900 differs from the default of 512,
// so a test can tell a limit that was read from one that was assumed.
protocol::DeviceCapabilities CableCaps(std::string id) {
  protocol::DeviceCapabilities c;
  c.Known = true;
  c.DeviceID = std::move(id);
  c.ActiveTransport = "usb";
  c.ConnectionMode = "cable";
  c.SupportedTransportChannels = {"usb", "wifi"};
  c.MaxFrameBytes = 900;
  return c;
}

// The first call runs with an unreadable configuration, so its success shows that the cable path
// does not depend on one. The same state fails on WiFi, where the token has to be loaded.
TEST(DeviceTargetAuth, SendTargetNeedsSavedTokenOnlyOnWiFi) {
  Harness h;
  h.config_loads = false;
  EXPECT_EQ(SendTargetWithRuntimeAuth("/dev/ttyACM0", h.Deps("usb")).value(), transport::DeviceTarget{"/dev/ttyACM0"});
  auto missing = SendTargetWithRuntimeAuth("http://10.0.0.5", h.Deps("wifi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pairing token required: runtime config unavailable");
  h.config_loads = true;
  // A token of blanks counts as none, since it is trimmed before the check.
  h.config.DeviceToken = "  ";
  EXPECT_EQ(SendTargetWithRuntimeAuth("http://10.0.0.5", h.Deps("wifi")).error().Message(),
            "pairing token required: no saved token");
  h.config.DeviceToken = "tok_123";
  // Neither an id nor a target is configured here, so nothing ties the token to a particular
  // device and the address receives it.
  EXPECT_EQ(SendTargetWithRuntimeAuth("http://10.0.0.5", h.Deps("wifi")).value(),
            (transport::DeviceTarget{"http://10.0.0.5", "tok_123"}));
  EXPECT_EQ(SendTargetWithRuntimeAuth("10.0.0.5", h.Deps("wifi")).error().Message(),
            "pairing token required: could not authenticate WiFi target");
}

// The configuration may move on to another device between the cycle's hello
// and its frame: the token goes only to the device it was saved for.
TEST(DeviceTargetAuth, TheTokenIsWithheldFromAnotherDevice) {
  Harness h;
  h.config.DeviceID = "GD-A";
  h.config.DeviceTarget = "http://10.0.0.5";
  h.config.DeviceToken = "tok-a";
  const transport::DeviceTarget at6{"http://10.0.0.6", "tok-a"}, at5{"http://10.0.0.5", "tok-a"};
  EXPECT_EQ(at6, SendTargetWithRuntimeAuth("http://10.0.0.6", h.Deps("wifi"), "gd-a").value());
  // The reverse case: the address is the configured one, but the device there showed another id.
  auto other = SendTargetWithRuntimeAuth("http://10.0.0.5", h.Deps("wifi"), "GD-B");
  ASSERT_FALSE(other);
  EXPECT_EQ("pairing token required: the saved token belongs to another Glowdeck", other.error().Message());
  // Without a configured id, the saved target names the token's device.
  h.config.DeviceID.clear();
  // GD-B is accepted because there is no id to compare it with; the address decides, after
  // trimming, and the returned target is the trimmed one.
  EXPECT_EQ(at5, SendTargetWithRuntimeAuth(" http://10.0.0.5 ", h.Deps("wifi"), "GD-B").value());
  EXPECT_FALSE(SendTargetWithRuntimeAuth("http://10.0.0.6", h.Deps("wifi"), "GD-A"));
  // With an id configured, a device that names none has not shown itself.
  h.config.DeviceID = "GD-A";
  EXPECT_FALSE(SendTargetWithRuntimeAuth("http://10.0.0.5", h.Deps("wifi"), ""));
}

// A device that refuses a hello without its token is asked once with it,
// at the configured address only, and must then show the configured id;
// the frame carries the token only to a device that did.
TEST(DeviceTargetAuth, ADeviceAskingForItsTokenIsAskedOnceWithIt) {
  // One device behind an address that insists on a token; asked lists the expected hello requests
  // in order, with the token each carried.
  struct Case {
    std::string name;
    std::string remembered;  // where the worker found the device last
    std::string answers_as;
    bool resolves;
    std::vector<transport::DeviceTarget> asked;
  };
  const transport::DeviceTarget bare{"http://10.0.0.5"}, with_token{"http://10.0.0.5", "tok-a"};
  const Case cases[] = {
      {"the configured device", "", "GD-A", true, {bare, with_token}},
      {"another device", "", "GD-B", false, {bare, with_token}},
      {"an address found elsewhere", "http://10.0.0.7", "GD-A", false, {{"http://10.0.0.7"}}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.config.ConnectionMode = "wifi";
    h.config.SetActiveDevice("GD-A", "http://10.0.0.5", "tok-a");
    RuntimeDeps deps = h.Deps("wifi");
    std::vector<transport::DeviceTarget> asked;
    // Answers 401 to a bare request and gives the row's id to one with any token, so a device that
    // accepts the token can still turn out to be the wrong one.
    deps.deviceCaps = [&](const transport::DeviceTarget& target) -> Result<protocol::DeviceCapabilities> {
      asked.push_back(target);
      if (target.token.empty()) {
        return Fail(Error(std::make_shared<transport::ReplyStatusError>("get device hello", 401, "")));
      }
      protocol::DeviceCapabilities caps;
      caps.Known = true;
      caps.DeviceID = c.answers_as;
      return caps;
    };
    RuntimeState state;
    state.deviceTarget = c.remembered;
    // The requested target carries no token, so the one seen in the second hello must come from
    // the configuration. Discovery still fails, which is why the rows without an accepted hello do
    // not resolve.
    auto got = ResolveCycleDevice(Context::Background(), {"http://10.0.0.5"}, state, deps);
    EXPECT_EQ(c.asked, asked) << c.name;
    ASSERT_EQ(c.resolves, got.has_value()) << c.name << ": " << (got ? "" : got.error().Message());
    if (!got) continue;
    // Passes on the id from the hello just read, the way a cycle links its hello to its frame.
    EXPECT_EQ(with_token, SendTargetWithRuntimeAuth(got->target, deps, got->caps.DeviceID).value())
        << c.name;
  }
}

// The configuration and the worker use different words for the cable: mode "cable" is compared as
// "usb". A pending switch is an empty mode with a device id and CableAutoBindDisabled set; it
// counts as "usb", so a worker on WiFi has to change and one on the cable does not.
TEST(DeviceTargetMode, ConnectionModeChanges) {
  struct Case {
    std::string mode, target, device_id;
    bool auto_bind_disabled;
    std::string running;
    bool changed;
  };
  const Case cases[] = {
      {"cable", "", "", false, "wifi", true},
      {"wifi", "", "", false, "usb", true},
      {"wifi", "", "", false, "wifi", false},
      // A target without a mode never counts as a change.
      {"", "http://10.0.0.5", "", false, "usb", false},
      // A pending switch to WiFi keeps the cable.
      {"", "", "gd-1", true, "wifi", true},
      {"", "", "gd-1", true, "usb", false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.config.ConnectionMode = c.mode;
    h.config.DeviceTarget = c.target;
    h.config.DeviceID = c.device_id;
    h.config.CableAutoBindDisabled = c.auto_bind_disabled;
    EXPECT_EQ(ConnectionModeChanged(h.Deps(c.running)), c.changed) << c.mode << "/" << c.running;
  }

  // The mode is compared before the device is asked anything, so a cycle on the wrong transport
  // ends with no hello sent, as the count of 0 shows.
  Harness h;
  h.config.ConnectionMode = "cable";
  RuntimeState state;
  auto r = ResolveCycleDevice(Context::Background(), {"http://10.0.0.5"}, state, h.Deps("wifi"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConnectionModeChanged()));
  EXPECT_EQ(h.caps_reads, 0);
}

// Takes the three sources in rising priority: the requested name, a configured target, a
// configured mode.
TEST(DeviceTargetMode, ConfiguredModeAtStart) {
  TempDir home;
  auto at = [&]() -> Result<std::string> { return home.path(); };
  EXPECT_EQ(ConfiguredConnectionMode(" WiFi ", at), "wifi");  // no file: as requested
  runtimeconfig::Config c;
  // A target without a mode selects WiFi at start, although the same configuration does not count
  // as a change for a worker that is already running.
  c.DeviceTarget = "http://10.0.0.5";
  ASSERT_TRUE(runtimeconfig::Save(home.path(), c));
  EXPECT_EQ(ConfiguredConnectionMode("usb", at), "wifi");
  // The file still holds the WiFi target, so the "usb" result shows that the mode wins over it.
  c.ConnectionMode = "cable";
  ASSERT_TRUE(runtimeconfig::Save(home.path(), c));
  EXPECT_EQ(ConfiguredConnectionMode("wifi", at), "usb");
}

// An empty configuration adopts the device on the cable: identity and transports are stored in one
// save, and the flags that ask the user to finish the setup are raised with them.
TEST(DeviceTargetCable, FreshConfigurationBindsFirstCableDeviceOnce) {
  Harness h;
  h.caps = CableCaps("GD-1");
  RuntimeState state;
  auto d = ResolveCycleDevice(Context::Background(), {"/dev/ttyACM0"}, state, h.Deps("usb"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->target, "/dev/ttyACM0");
  EXPECT_EQ(d->maxFrameBytes, 900);
  EXPECT_EQ(h.config.ConnectionMode, "cable");
  EXPECT_EQ(h.config.DeviceID, "GD-1");
  EXPECT_EQ(h.config.DeviceTransports, (std::vector<std::string>{"usb", "wifi"}));
  // An explicit false, not an unset value: the field is optional, and the rolled-back switch
  // further down leaves it unset.
  EXPECT_EQ(h.config.ProviderSelectionSetupComplete, std::optional<bool>(false));
  EXPECT_TRUE(h.config.CableAutoBindDisabled);
  EXPECT_TRUE(h.config.ConnectionModeChoiceRequired);
  EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"device_identity/saved/cable"}));
  EXPECT_EQ(h.rec.LinesStartingWith("runtime event=cable-identity-persisted deviceId=GD-1").size(), 1u);

  // Bound and unchanged: no second write. (The user still has to choose
  // the connection mode; clear the hold to see the steady state.)
  h.config.CableAutoBindDisabled = false;
  ASSERT_TRUE(ResolveCycleDevice(Context::Background(), {"/dev/ttyACM0"}, state, h.Deps("usb")));
  // The count covers both cycles, so the single save is the one from the first.
  EXPECT_EQ(h.saves, 1);
}

// The hello itself succeeds and would bind GD-1 to the fresh configuration. Only a look at the
// context after the hello, before anything is stored, keeps the save, the remembered target and
// the event from happening.
TEST(DeviceTargetCable, AbandonedCycleWritesNothing) {
  Harness h;
  h.caps = CableCaps("GD-1");
  auto [ctx, cancel] = WithCancel(Context::Background());
  RuntimeDeps deps = h.Deps("usb");
  deps.deviceCaps = [&](const transport::DeviceTarget&) -> Result<protocol::DeviceCapabilities> {
    cancel();  // the cycle's time limit passes during the hello
    return h.caps;
  };
  RuntimeState state;
  auto d = ResolveCycleDevice(ctx, {"/dev/ttyACM0"}, state, deps);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ContextCanceled())) << d.error().Message();
  EXPECT_EQ(h.saves, 0) << "no identity bound";
  EXPECT_EQ(state.deviceTarget, "");
  EXPECT_TRUE(h.rec.events().empty());
}

// Three cable problems of different weight: a foreign device is reported but still served, an
// unreadable hello falls back to defaults, and a port that cannot be found ends the cycle.
TEST(DeviceTargetCable, OtherDeviceIsRejectedAndFailuresDoNotFailTheCycle) {
  Harness h;
  h.config.ConnectionMode = "cable";
  h.config.DeviceID = "GD-1";
  // Differs from GD-1 in more than case, so it is a different device and the stored identity must
  // survive.
  h.caps = CableCaps("gd-2");
  RuntimeState state;
  ASSERT_TRUE(ResolveCycleDevice(Context::Background(), {"/dev/ttyACM0"}, state, h.Deps("usb")));
  EXPECT_EQ(h.saves, 0);
  EXPECT_EQ(h.config.DeviceID, "GD-1");
  EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"device_identity/rejected/device-id-mismatch"}));

  // A cable hello that cannot be read: protocol 1 and the default limit.
  h.caps = Fail(NewError("hello timeout"));
  auto d = ResolveCycleDevice(Context::Background(), {"/dev/ttyACM0"}, state, h.Deps("usb"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->caps.NegotiatedProtocolVersion, 1);
  EXPECT_FALSE(d->caps.Known);
  EXPECT_EQ(d->maxFrameBytes, 512);
  // A failed hello on the cable must not start a search of the network.
  EXPECT_EQ(h.discoveries, 0);

  RuntimeDeps deps = h.Deps("usb");
  deps.resolveUSBDevice = [](const std::string&, const std::string& id) -> Result<std::string> {
    return Fail(Errorf("no Glowdeck with id {}", id));
  };
  // With no port requested, the configured id GD-1 is what the lookup receives; it appears again
  // at the end of the expected message.
  auto failed = ResolveCycleDevice(Context::Background(), {}, state, deps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(errcode::Of(failed.error()), "runtime/serial-resolve");
  EXPECT_EQ(failed.error().Message(),
            "runtime/serial-resolve (resolve-target): detect display target: no Glowdeck with id GD-1");
}

// Builds a search result with its own hello; "sta" is the ordinary network mode, and a test passes
// "setup" to get a device that is still being set up.
transport::WiFiDiscoveryResult Found(std::string target, std::string id, std::string source,
                                     std::string network_mode = "sta") {
  transport::WiFiDiscoveryResult r;
  r.Target = std::move(target);
  r.Source = std::move(source);
  r.Hello.Kind = "hello";
  r.Hello.DeviceID = std::move(id);
  r.Hello.Board = "esp8266-smalltv-st7789";
  r.Hello.Firmware = "1.2.0";
  r.Hello.ProtocolVersion = 2;
  r.Hello.NetworkMode = std::move(network_mode);
  return r;
}

TEST(DeviceTargetWiFi, StaleAddressIsFoundAgainAndSavedOnlyAfterAFrame) {
  Harness h;
  h.config.ConnectionMode = "wifi";
  h.config.DeviceID = "GD-1";
  h.config.DeviceTarget = "http://10.0.0.5";
  h.config.DeviceToken = "secret-token";
  h.discovered = Found("http://10.0.0.9", "gd-1", "network-scan");
  RuntimeState state;
  RuntimeDeps deps = h.Deps("wifi");
  auto d = ResolveCycleDevice(Context::Background(), {"http://10.0.0.5"}, state, deps);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->target, "http://10.0.0.9");
  EXPECT_EQ(state.deviceTarget, "http://10.0.0.9");
  // Still the old address: finding a device is not enough to rewrite the configuration, only a
  // delivered frame is.
  EXPECT_EQ(h.config.DeviceTarget, "http://10.0.0.5");
  EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"device_address/rediscovered/network-scan"}));

  // The next cycle goes to the remembered address while the configuration
  // still names the requested one.
  h.caps = CableCaps("GD-1");
  ASSERT_EQ(ResolveCycleDevice(Context::Background(), {"http://10.0.0.5"}, state, deps)->target, "http://10.0.0.9");

  // The token in this target must reach neither the configuration nor the log; the saved address
  // and the loop over all recorded lines check both.
  PersistActiveWiFiTarget("http://10.0.0.9?token=secret-token", deps);
  EXPECT_EQ(h.config.DeviceTarget, "http://10.0.0.9");
  EXPECT_EQ(h.saves, 1);
  EXPECT_EQ(h.rec.events().back(), "device_address/saved/");
  for (const auto& line : h.rec.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;

  // A configured target that differs from the requested one wins.
  h.config.DeviceTarget = "http://10.0.0.7";
  EXPECT_EQ(ResolveCycleDevice(Context::Background(), {"http://10.0.0.5"}, state, deps)->target, "http://10.0.0.7");
}

TEST(DeviceTargetWiFi, FoundDevicesThatMustNotBeAdopted) {
  struct Case {
    std::string configured_id;
    transport::WiFiDiscoveryResult found;
    std::string event;
  };
  // In order: the right device but in setup mode, a device with another id, and a device found by
  // scanning when there is no configured id to recognise it by.
  const Case cases[] = {
      {"GD-1", Found("http://10.0.0.9", "gd-1", "candidate", "setup"), "device_address/rejected/setup-mode"},
      {"GD-1", Found("http://10.0.0.9", "gd-2", "candidate"), "device_address/rejected/device-id-mismatch"},
      {"", Found("http://10.0.0.9", "gd-2", "network-scan"), "device_address/rejected/legacy-device-unidentified"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.config.ConnectionMode = "wifi";
    h.config.DeviceID = c.configured_id;
    h.discovered = c.found;
    RuntimeState state;
    // RequestedDeviceTarget takes token=abc off first, which is why the expected error names the
    // bare address.
    auto r = ResolveCycleDevice(Context::Background(),
                                RequestedDeviceTarget({.Transport = "wifi", .Target = "http://10.0.0.5?token=abc"}),
                                state, h.Deps("wifi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(errcode::Of(r.error()), "protocol/device-hello-unavailable");
    // The error reports the failed hello at the requested address, not the rejected find; the
    // reason for the rejection is in the event.
    EXPECT_EQ(r.error().Message(),
              "protocol/device-hello-unavailable (read-device-hello): read Glowdeck /hello from http://10.0.0.5: "
              "no answer");
    EXPECT_EQ(h.rec.events(), (std::vector<std::string>{c.event}));
    // A rejected address must not be remembered, or the next cycle would go straight to it.
    EXPECT_TRUE(state.deviceTarget.empty());
  }
}

}  // namespace
}  // namespace glowdeck::daemon

namespace glowdeck::daemon {
namespace {

// With no mode stored, an id and the hold flag mean a pending switch to WiFi. Seeing the same
// device on the cable, "gd-1" against "GD-1", ends the switch: the mode returns to cable and the
// hold is cleared, whereas a first binding sets it.
TEST(DeviceTargetCable, RolledBackWiFiSwitchRebindsTheCable) {
  Harness h;
  h.config.DeviceID = "GD-1";
  h.config.CableAutoBindDisabled = true;  // a switch to WiFi is pending
  h.caps = CableCaps("gd-1");
  RuntimeState state;
  ASSERT_TRUE(ResolveCycleDevice(Context::Background(), {"/dev/ttyACM0"}, state, h.Deps("usb")));
  EXPECT_EQ(h.config.ConnectionMode, "cable");
  EXPECT_FALSE(h.config.CableAutoBindDisabled);
  EXPECT_TRUE(h.config.ConnectionModeChoiceRequired);
  EXPECT_FALSE(h.config.ProviderSelectionSetupComplete.has_value());
  EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"device_identity/saved/wifi-transition-rolled-back"}));
}

// The dot and port in the configured target do not hide the legacy name, and the empty requested
// target leaves the configuration as the source of the address.
TEST(DeviceTargetWiFi, LegacyNameIsReplacedBeforeAnyHello) {
  Harness h;
  h.config.ConnectionMode = "wifi";
  h.config.DeviceID = "GD-1";
  h.config.DeviceTarget = "http://glowdeck.local.:80";
  h.discovered = Found("http://10.0.0.9", "GD-1", "network-scan");
  std::vector<std::string> asked;
  RuntimeDeps deps = h.Deps("wifi");
  // Replaces the harness callback to capture the candidate list, so h.discoveries is not counted
  // in this test.
  deps.discoverWiFi = [&](const std::vector<std::string>& candidates) {
    asked = candidates;
    return h.discovered;
  };
  RuntimeState state;
  auto d = ResolveCycleDevice(Context::Background(), {}, state, deps);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->target, "http://10.0.0.9");
  EXPECT_TRUE(asked.empty());  // the stale name is not worth probing
  // The search result already carries a hello, so the cycle needs no request of its own.
  EXPECT_EQ(h.caps_reads, 0);
}

}  // namespace
}  // namespace glowdeck::daemon
