// One simulated Glowdeck on both links for the device route tests: the
// Cable side on a pseudo-terminal, the WiFi side on loopback HTTP, sharing
// one device state; the API served on loopback with config.json kept in
// memory (compared whole) and the cable reached through a sender of its own
// with a short reply window.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/setup_log.hpp"
#include "devicemgmt/manager.hpp"
#include "errcode/errcode.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "usb/sender.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::companionapi::testsupport {

inline constexpr char kSimID[] = "GD-SIM-1";

// The configuration of the simulated device bound in cable mode.
inline runtimeconfig::Config SimCableConfig(const std::string& token) {
  runtimeconfig::Config c;
  c.ConnectionMode = "cable";
  c.DeviceID = kSimID;
  c.DeviceToken = token;
  c.DeviceTransports = {"usb", "wifi"};
  // The remembered entry has no WiFi address, so a move to WiFi from this configuration asks for
  // WiFi details first, unless the device already runs in WiFi mode.
  c.KnownDevices = {{kSimID, "", token}};
  c.ProviderSelectionSetupComplete = true;
  return c;
}
// The configuration of the same device bound over WiFi at base_url.
inline runtimeconfig::Config SimWiFiConfig(const std::string& token, const std::string& base_url) {
  runtimeconfig::Config c = SimCableConfig(token);
  c.ConnectionMode = "wifi";
  c.DeviceTarget = base_url;
  // The remembered entry gets the address as well, so the active target and the known device
  // agree.
  c.KnownDevices = {{kSimID, base_url, token}};
  return c;
}

// The server under test talks to both simulators through hooks set in SetUp. Those hooks run on
// server threads while the test thread changes the switches and reads the counters, which is why
// the shared members are atomic or guarded by mu.
class DeviceSimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceIdentity identity;
    identity.device_id = kSimID;
    // One state object is handed to both simulators, so a change made over the cable shows in what
    // the WiFi side answers.
    state = std::make_shared<sim::DeviceState>(identity);
    auto c = sim::CableSim::Start(state);
    ASSERT_TRUE(c) << c.error().Message();
    cable = std::move(*c);
    requests = sim::CableRequests::Install(*cable);
    wifi = std::make_unique<sim::WiFiSim>(sim::WiFiSimOptions{.device_id = kSimID, .device = state});
    ASSERT_TRUE(wifi->Start());
    // The WiFi side takes the token the cable side holds. With two different tokens, a
    // configuration built from requests->token() would be refused over WiFi.
    wifi->SetToken(requests->token());
    sender = usb::NewSenderWithConfig(nullptr, nullptr, std::chrono::nanoseconds(0), std::chrono::seconds(2),
                                      std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1));

    auto& s = h.server();
    s.deps().loadConfig = [this](std::string_view) -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu);
      if (load_fails) return Fail(NewError("config unreadable"));
      return cfg;
    };
    // Replaces the whole configuration in memory and counts the write, so a test can check both
    // what was saved and how often.
    s.deps().saveConfig = [this](std::string_view, const runtimeconfig::Config& c) -> Status {
      std::lock_guard lock(mu);
      ++saves;
      cfg = c;
      return Ok();
    };
    s.deps().streamStatus = [](const Context&, std::string_view) { return DisplayStreamInfo{}; };
    auto& d = s.devices();
    // The order of the checks decides the error: a detached cable comes first, then two displays
    // without an id, then an id that does not match. With second_cable_device set, a blank id
    // fails as ambiguous while "GD-SIM-1" still gets the port.
    d.resolveCablePort = [this](const Context&, const std::string&, const std::string& id) -> Result<std::string> {
      ++resolves;
      if (!cable_attached) {
        return Fail(usb::WrapTransportError(errcode::kTransportSerialPortNotFound, "resolve", "",
                                            NewError("no serial port"), ""));
      }
      if (second_cable_device && TrimSpaceView(id).empty()) {
        return Fail(usb::WrapTransportError(errcode::kTransportMultipleGlowdecks, "resolve", "",
                                            NewError("two displays answered"), ""));
      }
      if (!TrimSpaceView(id).empty() && !EqualFold(TrimSpaceView(id), state->identity().device_id)) {
        return Fail(usb::WrapTransportError(errcode::kTransportNoMatchingGlowdeck, "resolve", cable->path(),
                                            NewError("no display with that id"), ""));
      }
      return cable->path();
    };
    // From here the cable hooks use the real sender on the simulator's pseudo-terminal, so a route
    // test also runs the serial exchange and not just a canned answer.
    d.readCableHello = [this](const Context&, const std::string& port) { return sender->ReadHello(port); };
    d.readCableHealthRaw = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender->ReadHealth(ctx, p, id);
    };
    d.readCableSettings = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender->ReadSettings(ctx, p, id);
    };
    d.writeCableSettings = [this](const Context& ctx, const std::string& p, const std::string& id,
                                  const protocol::DeviceSettingsPatch& x) {
      return sender->WriteSettings(ctx, p, id, x);
    };
    d.setCableConnectionMode = [this](const Context& ctx, const std::string& p, const std::string& id,
                                      const std::string& mode) { return sender->SetConnectionMode(ctx, p, id, mode); };
    d.confirmCableMode = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender->ConfirmConnectionMode(ctx, p, id);
    };
    d.pairCableDevice = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender->PairDevice(ctx, p, id);
    };
    d.configureCableWiFi = [this](const Context& ctx, const std::string& p, const std::string& id,
                                  const std::string& ssid, const std::string& password) {
      return sender->ConfigureWiFi(ctx, p, id, ssid, password);
    };
    d.scanCableWiFi = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender->ScanWiFi(ctx, p, id);
    };
    d.factoryResetCable = [this](const Context& ctx, const std::string& p, const std::string& id) {
      return sender->FactoryReset(ctx, p, id);
    };
    // Counts the reset and closes the sender for real, so the route's next cable call has to cope
    // with a closed link.
    d.resetCableSender = [this] {
      ++sender_resets;
      sender->Close();
    };
    d.wakeDisplayStream = [this] { ++wakes; };
    // The device manager's waits return at once, or fail when the context has already ended, so
    // they cost a test no real time.
    d.sleep = [](const Context& ctx, Duration) -> Status { return ctx.Err() ? Fail(*ctx.Err()) : Ok(); };
    // Started last: the hooks above are plain function objects, and replacing one while a request
    // calls it would be a data race.
    h.Start();
  }

  // The server stops before the WiFi simulator, so no handler is left talking to a device that is
  // gone. SetUp can end early at a failed assertion, hence the null check on wifi.
  void TearDown() override {
    (void)h.Stop();
    if (wifi) wifi->Stop();
  }

  // Needs requests, and WiFiConfig also needs wifi, so neither can be called before SetUp has
  // created them.
  runtimeconfig::Config CableConfig() const { return SimCableConfig(requests->token()); }
  runtimeconfig::Config WiFiConfig() const { return SimWiFiConfig(requests->token(), wifi->BaseURL()); }
  // Normalises before taking the lock and leaves saves alone, so that counter shows just the
  // writes made through the API.
  void SetConfig(runtimeconfig::Config c) {
    c.Normalize();
    std::lock_guard lock(mu);
    cfg = std::move(c);
  }
  runtimeconfig::Config Config() {
    std::lock_guard lock(mu);
    return cfg;
  }
  // The configuration as config.json holds it, for whole comparisons.
  static std::string AsFile(runtimeconfig::Config c) {
    // Normalised in the same way as SetConfig does it, so a comparison does not fail over a
    // difference in form.
    c.Normalize();
    return EncodeRecord(c);
  }

  // No HTTP answer gives status 0 with empty JSON; a body that does not parse keeps its status and
  // gives empty JSON. A method other than GET and PUT is sent as POST, and a GET ignores the body.
  std::pair<int, Json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = h.Client();
    httplib::Result res = method == "GET"    ? client->Get(path)
                          : method == "PUT"  ? client->Put(path, body, "application/json")
                                             : client->Post(path, body, "application/json");
    if (!res) return {0, Json()};
    {
      std::lock_guard lock(mu);  // calls may come from several threads
      last_body = res->body;
    }
    auto j = ParseJSON(res->body);
    return {res->status, j ? *j : Json()};
  }
  std::pair<int, Json> Post(const std::string& path, const std::string& body = "") { return Call("POST", path, body); }
  std::pair<int, Json> Get(const std::string& path) { return Call("GET", path); }
  std::vector<SetupEvent> Events() { return h.server().setupEvents().Snapshot(h.clock().Now()).Events; }

  // Declared first and therefore destroyed last, after the members its hooks use. TearDown has to
  // stop it while those members still exist.
  ServerHarness h{true};
  std::mutex mu;
  runtimeconfig::Config cfg;  // guarded by mu
  bool load_fails = false;    // guarded by mu
  int saves = 0;              // guarded by mu
  std::shared_ptr<sim::DeviceState> state;
  std::unique_ptr<sim::CableSim> cable;
  std::shared_ptr<sim::CableRequests> requests;
  std::unique_ptr<sim::WiFiSim> wifi;
  std::unique_ptr<usb::Sender> sender;
  std::atomic<bool> cable_attached{true};
  // Another display on the cable: a lookup without an id finds two.
  std::atomic<bool> second_cable_device{false};
  // Counts failed lookups too, since it goes up before the checks.
  std::atomic<int> resolves{0};
  std::atomic<int> sender_resets{0};
  std::atomic<int> wakes{0};
  std::string last_body;  // written under mu
};

}  // namespace glowdeck::companionapi::testsupport
