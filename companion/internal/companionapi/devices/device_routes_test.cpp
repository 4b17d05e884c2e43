/*
 * Sends search and discover requests, and a few direct guard and record calls, to a whole server
 * whose surroundings are replaced. In the fixture, simulated WiFi devices listen on loopback while
 * configuration, cable result, subnet list and network state are plain members that the server
 * reads through installed hooks. A test sets those members, posts a request, then checks the
 * answer, the saved configuration, the setup events and the requests the devices recorded. The
 * later tests build their own harness for a silent board on a pseudo-terminal, refused sockets and
 * a real sweep in a network namespace.
 */
#include "companionapi/devices/device_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/setup_log.hpp"
#include "base/files.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "testing/fakes/netns.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::companionapi {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerHarness;

// The API served on loopback with its configuration in memory, the cable
// and the subnet replaced, and the pauses between sweeps not waited.
class DeviceRoutesTest : public ::testing::Test {
 protected:
  // Installs the hooks before the server starts, so no handler can run against the machine's own
  // configuration, cable or subnet.
  void SetUp() override {
    auto& s = h.server();
    // Handlers run on server threads, so load and save exchange whole copies under mu. A test may
    // read cfg directly once its response has arrived, as the handler's save is done by then.
    s.deps().loadConfig = [this](std::string_view) -> Result<runtimeconfig::Config> {
      std::lock_guard lock(mu);
      return cfg;
    };
    s.deps().saveConfig = [this](std::string_view, const runtimeconfig::Config& c) -> Status {
      std::lock_guard lock(mu);
      cfg = c;
      return Ok();
    };
    s.deps().streamStatus = [](const Context&, std::string_view) { return DisplayStreamInfo{}; };
    auto& d = s.devices();
    // Returns the stored result as it is, so a test can make the search see devices, an empty
    // cable or a failure just by assigning to cable.
    d.discoverCableDevices = [this](const Context&) -> Result<std::vector<usb::CableDevice>> {
      ++cable_searches;
      return cable;
    };
    d.subnetTargets = [this] {
      ++subnet_asks;
      std::lock_guard lock(mu);
      return subnet;
    };
    d.localNetworkAvailable = [this] { return network_up.load(); };
    // Returns at once but still reports an ended context. Without that check a sweep loop that
    // relies on the pause to notice its deadline could spin on.
    d.sleep = [](const Context& ctx, Duration) -> Status { return ctx.Err() ? Fail(*ctx.Err()) : Ok(); };
    // The simulated devices answer at once; a loaded machine must not turn
    // that into a missed candidate.
    d.searchProbeTimeout = 10s;
    h.Start();
  }

  // Starts a simulated device and hands back a reference that stays valid as more are added: the
  // vector moves its unique_ptrs when it grows, not the simulators. An empty mode keeps the
  // simulator's own hello; another value replaces its NetworkMode.
  sim::WiFiSim& Device(std::string id, std::string mode = "") {
    sims.push_back(std::make_unique<sim::WiFiSim>(sim::WiFiSimOptions{.device_id = std::move(id)}));
    auto& sim = *sims.back();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return a reference.
    EXPECT_TRUE(sim.Start());
    if (!mode.empty()) {
      auto hello = sim.Hello();
      hello.NetworkMode = mode;
      sim.SetHello(hello);
    }
    return sim;
  }
  // Sums the requests of all simulators, so taking the figure before and after a call shows
  // whether that call reached a device at all.
  size_t DeviceRequests() {
    size_t n = 0;
    for (const auto& s : sims) n += s->Requests().size();
    return n;
  }

  // Gives status 0 when no HTTP answer came back, which no expected status matches. A body that
  // isn't JSON keeps its real status beside a default Json.
  std::pair<int, Json> Post(const std::string& path, const std::string& body) {
    auto res = h.Client()->Post(path, body, "application/json");
    if (!res) return {0, Json()};
    auto j = ParseJSON(res->body);
    return {res->status, j ? *j : Json()};
  }
  std::vector<SetupEvent> Events() { return h.server().setupEvents().Snapshot(h.clock().Now()).Events; }

  ServerHarness h{true};
  std::mutex mu;
  runtimeconfig::Config cfg;
  std::vector<std::string> subnet;
  Result<std::vector<usb::CableDevice>> cable = std::vector<usb::CableDevice>{};
  std::atomic<int> cable_searches{0};
  std::atomic<int> subnet_asks{0};
  std::atomic<bool> network_up{true};
  std::vector<std::unique_ptr<sim::WiFiSim>> sims;
};

// The saved target and token are bait: the typed target must replace the former and the latter
// must not travel with the hello.
TEST_F(DeviceRoutesTest, ExplicitTargetIsProbedOnceWithoutTheToken) {
  auto& sim = Device("GD-1");
  cfg.DeviceToken = "secret";
  cfg.DeviceTarget = "http://192.0.2.1";
  auto [status, body] = Post("/v1/device/search", R"({"target":" )" + sim.BaseURL() + R"(/ "})");
  ASSERT_EQ(200, status) << body.dump();
  EXPECT_EQ(true, body["ok"]);
  ASSERT_EQ(1u, body["devices"].size());
  EXPECT_EQ(sim.BaseURL(), body["devices"][0]["target"]);
  EXPECT_EQ("wifi", body["devices"][0]["transport"]);
  EXPECT_EQ("GD-1", body["devices"][0]["deviceId"]);
  auto reqs = sim.Requests();
  // Exactly one request means the typed target is asked once, without repeated sweeps. The zero
  // counts below show that cable and subnet aren't consulted for it.
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("/hello", reqs[0].path);
  EXPECT_FALSE(reqs[0].token.has_value());
  EXPECT_EQ(0, cable_searches);
  EXPECT_EQ(0, subnet_asks);
  EXPECT_FALSE(h.server().devices().AmbiguousDeviceSelectionPending());
  EXPECT_EQ("Found 1 Glowdeck.", Events().back().Message);
}

TEST_F(DeviceRoutesTest, InvalidTargetsAreRefusedBeforeAnyDeviceRequest) {
  auto& sim = Device("GD-1");
  std::string host = sim.BaseURL().substr(7);
  // Five of the eight name the running simulator, so a target wrongly let through would show up in
  // its request log. The other three test the port: 0 and 65536 lie just outside 1 to 65535, and a
  // bare colon gives none.
  const std::string bad[] = {
      "http://user:pw@" + host, "http://" + host + "/api", "http://" + host + "?token=abc", "http://" + host + "#top",
      "192.168.1.20:0",         "192.168.1.20:65536",     "192.168.1.20:",                 "ftp://" + host,
  };
  for (const auto& path : {"/v1/device/search", "/v1/device/discover"}) {
    for (const auto& target : bad) {
      JsonWriter w;
      w.BeginObject().Field("target", target).EndObject();
      auto [status, body] = Post(path, w.text());
      EXPECT_EQ(400, status) << path << " " << target;
      EXPECT_EQ("invalid_device_target", body["error"]["code"]) << target;
      EXPECT_EQ("Glowdeck target is invalid.", body["error"]["message"]);
      EXPECT_EQ("Enter the IP address shown on the Glowdeck screen without a path, username, password, query, or "
                "fragment.",
                body["error"]["nextAction"]);
    }
  }
  // Checked after all sixteen posts, eight targets on two routes, so one stray request from any of
  // them fails the test.
  EXPECT_EQ(0u, sim.Requests().size());
  EXPECT_EQ(0, subnet_asks);
  EXPECT_EQ(0, cable_searches);
}

// Without a usable network only a loopback candidate is worth asking.
TEST_F(DeviceRoutesTest, NoNetworkIs503UnlessACandidateIsLoopback) {
  network_up = false;
  cfg.DeviceTarget = "http://192.0.2.1";
  auto [status, body] = Post("/v1/device/search", "");
  EXPECT_EQ(503, status) << body.dump();
  EXPECT_EQ("network_unavailable", body["error"]["code"]);
  EXPECT_EQ("This Mac isn't connected to a WiFi network.", body["error"]["message"]);
  EXPECT_EQ("Turn on WiFi and connect this Mac to the WiFi your Glowdeck uses, then search again.",
            body["error"]["nextAction"]);

  auto& sim = Device("GD-1");
  // Adds a loopback candidate beside the unreachable saved target. One such candidate is enough
  // for the search to run and answer 200, although the network still counts as down.
  subnet = {sim.BaseURL()};
  std::tie(status, body) = Post("/v1/device/search", "");
  ASSERT_EQ(200, status) << body.dump();
  ASSERT_EQ(1u, body["devices"].size());
  EXPECT_EQ("GD-1", body["devices"][0]["deviceId"]);
}

TEST_F(DeviceRoutesTest, TwoDevicesMakeDiscoveryAmbiguous) {
  auto& a = Device("GD-A");
  auto& b = Device("GD-B");
  subnet = {a.BaseURL(), b.BaseURL()};
  auto [status, body] = Post("/v1/device/search", "");
  ASSERT_EQ(200, status) << body.dump();
  ASSERT_EQ(2u, body["devices"].size());
  EXPECT_EQ(1, cable_searches);
  EXPECT_TRUE(h.server().devices().AmbiguousDeviceSelectionPending());
  EXPECT_EQ("Found 2 Glowdecks.", Events().back().Message);

  // The search above left the ambiguity mark set. An unchanged request count shows that discovery
  // answers 409 without asking either device again.
  size_t before = DeviceRequests();
  auto [dstatus, dbody] = Post("/v1/device/discover", "{}");
  EXPECT_EQ(409, dstatus);
  EXPECT_EQ("multiple_devices_found", dbody["error"]["code"]);
  EXPECT_EQ("Multiple Glowdeck devices were found.", dbody["error"]["message"]);
  EXPECT_EQ(before, DeviceRequests());
}

// Starts with no search before it, so the mark is clear and discovery must find both devices
// itself, refuse to choose and set the mark.
TEST_F(DeviceRoutesTest, SubnetDiscoveryOfTwoDevicesIs409) {
  auto& a = Device("GD-A");
  auto& b = Device("GD-B");
  subnet = {a.BaseURL(), b.BaseURL()};
  auto [status, body] = Post("/v1/device/discover", "");
  EXPECT_EQ(409, status) << body.dump();
  EXPECT_EQ("multiple_devices_found", body["error"]["code"]);
  EXPECT_TRUE(h.server().devices().AmbiguousDeviceSelectionPending());
}

TEST_F(DeviceRoutesTest, SetupModeDeviceIsNotListedButCanBeDiscovered) {
  auto& sim = Device("GD-SETUP", "setup");
  cfg.DeviceToken = "secret";
  auto [status, body] = Post("/v1/device/search", R"({"target":")" + sim.BaseURL() + R"("})");
  ASSERT_EQ(200, status);
  // Nothing to list must still be an array, so that a client can loop over it without a special
  // case.
  EXPECT_TRUE(body["devices"].is_array());
  EXPECT_EQ(0u, body["devices"].size());
  // The HTTP answer is a 200 with an empty list, yet the setup journal books the same search as
  // failed.
  auto last = Events().back();
  EXPECT_EQ("failed", last.Status);
  EXPECT_EQ("glowdeck_not_found", last.Code);

  auto [dstatus, dbody] = Post("/v1/device/discover", R"({"target":")" + sim.BaseURL() + R"("})");
  ASSERT_EQ(200, dstatus) << dbody.dump();
  EXPECT_EQ(sim.BaseURL(), dbody["device"]["target"]);
  EXPECT_EQ("setup", dbody["device"]["networkMode"]);
  // A stored token of no known device is not handed to the device found.
  EXPECT_EQ(false, dbody["device"]["paired"]);
  EXPECT_EQ(std::string::npos, dbody.dump().find("secret"));
  // Discovery saved what it found: target and id now name this device, and the old token is gone,
  // since it belonged to no known device and would be wrong for the new one.
  EXPECT_EQ(sim.BaseURL(), cfg.DeviceTarget);
  EXPECT_EQ("GD-SETUP", cfg.DeviceID);
  EXPECT_EQ("", cfg.DeviceToken);
  // Covers the search and the discovery together, as both went to this simulator.
  for (const auto& r : sim.Requests()) EXPECT_FALSE(r.token.has_value());
}

TEST_F(DeviceRoutesTest, OneDeviceOnCableAndWiFiCountsOnce) {
  auto& sim = Device("GD-1");
  subnet = {sim.BaseURL()};
  protocol::DeviceHello hello = sim.Hello();
  // Reuses the WiFi device's hello, so both links report the id GD-1. The list keeps two entries,
  // cable first, but the ambiguity check and the event count ids and see one.
  cable = std::vector<usb::CableDevice>{{.Port = "/dev/ttyACM0", .Hello = hello}};
  auto [status, body] = Post("/v1/device/search", "");
  ASSERT_EQ(200, status) << body.dump();
  ASSERT_EQ(2u, body["devices"].size());
  EXPECT_EQ("cable://glowdeck", body["devices"][0]["target"]);
  EXPECT_EQ("cable", body["devices"][0]["transport"]);
  EXPECT_EQ("wifi", body["devices"][1]["transport"]);
  EXPECT_FALSE(h.server().devices().AmbiguousDeviceSelectionPending());
  EXPECT_EQ("Found 1 Glowdeck.", Events().back().Message);
}

TEST_F(DeviceRoutesTest, CableAnswersForOldFirmwareAndRunningUpdates) {
  protocol::DeviceHello legacy;
  legacy.Board = "esp8266-smalltv-st7789";
  legacy.Firmware = "1.0.20";
  // The old device's hello is nested inside the transport error. The route has to dig it out of
  // the chain to fill the error's device record with the rescue flag.
  cable = Fail(usb::WrapTransportError(errcode::kTransportCableFirmwareTooOld, "discover", "/dev/ttyUSB0",
                                       usb::NewLegacyCableFirmwareError(legacy), "update"));
  // Nothing answers on the LAN: the sweeps run until their deadline.
  h.server().devices().sleep = [](const Context&, Duration) -> Status { return Fail(DeadlineExceeded()); };
  auto [status, body] = Post("/v1/device/search", "");
  EXPECT_EQ(409, status) << body.dump();
  EXPECT_EQ("cable_firmware_too_old", body["error"]["code"]);
  EXPECT_EQ("cable://glowdeck", body["error"]["device"]["target"]);
  EXPECT_EQ(true, body["error"]["device"]["rescue"]);
  // The setup step books this answer as a success.
  EXPECT_EQ("Found a Glowdeck on the cable that needs a firmware update.", Events().back().Message);

  // The cable failure is still in place, so the changed answer shows that a running install takes
  // precedence over the firmware-too-old reply.
  h.server().busyGate().firmwareUpdateInstalling = [] { return true; };
  auto [busy, bbody] = Post("/v1/device/search", "");
  EXPECT_EQ(409, busy);
  EXPECT_EQ("firmware_update_in_progress", bbody["error"]["code"]);
  EXPECT_EQ("Wait for the update to finish, then search again.", bbody["error"]["nextAction"]);
}

// Calls the guards directly: a refusal is an empty return plus an answer written to the Response.
// Each call gets its own Response, so an earlier status can't satisfy a later check.
TEST_F(DeviceRoutesTest, GuardsWriteTheirRefusals) {
  auto& s = h.server();
  Response res;
  EXPECT_FALSE(s.RequireDeviceIdentity(Context::Background(), res, false));
  EXPECT_EQ(404, res.status);
  EXPECT_NE(std::string::npos, res.body.find(R"("code":"device_not_found")"));

  auto& sim = Device("GD-1");
  cfg.DeviceTarget = sim.BaseURL();
  Response ok;
  auto check = s.RequireDeviceIdentity(Context::Background(), ok, false);
  ASSERT_TRUE(check);
  EXPECT_EQ("GD-1", check->Hello.DeviceID);

  runtimeconfig::Config cable_cfg;
  cable_cfg.DeviceID = "GD-1";
  // With the port lookup failing and a predicate that accepts any hello, the missing port is the
  // one thing left that can cause the refusal.
  s.devices().resolveCablePort = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
    return Fail(usb::WrapTransportError("transport/serial-port-not-found", "resolve", "", NewError("gone"), ""));
  };
  Response cable_res;
  EXPECT_FALSE(s.RequireCableDevice(
      Context::Background(), cable_res, [](std::string_view, const protocol::DeviceHello&) { return true; },
      cable_cfg));
  EXPECT_EQ(409, cable_res.status);
  EXPECT_NE(std::string::npos, cable_res.body.find("Couldn\u2019t connect via USB-C"))
      << cable_res.body;
}

TEST_F(DeviceRoutesTest, CableDeviceRecord) {
  runtimeconfig::Config c;
  c.DeviceID = "GD-1";
  protocol::DeviceHello hello;
  hello.Kind = "hello";
  // Padded on purpose: the record must carry the trimmed id, equal to the configured one.
  hello.DeviceID = " GD-1 ";
  hello.Board = "esp32-lilygo-t-display-s3";
  hello.Capabilities.Transport = {.Active = "usb", .Mode = "cable"};
  DeviceInfo d = h.server().deviceRoutes().CableDeviceInfo(Context::Background(), c, hello);
  EXPECT_EQ("cable://glowdeck", d.Target);
  EXPECT_EQ("GD-1", d.DeviceID);
  EXPECT_TRUE(d.Active);
  EXPECT_TRUE(d.Paired);  // no auth block: nothing to pair
  ASSERT_TRUE(d.Capabilities);
  EXPECT_FALSE(d.ConnectionState.empty());

  // From here the hello has an auth block, so pairing depends on the stored token: none gives
  // false, and " t " gives true because a token remains after trimming.
  hello.Capabilities.Auth = protocol::AuthCapabilities{};
  EXPECT_FALSE(h.server().deviceRoutes().CableDeviceInfo(Context::Background(), c, hello).Paired);
  c.DeviceToken = " t ";
  EXPECT_TRUE(h.server().deviceRoutes().CableDeviceInfo(Context::Background(), c, hello).Paired);
}

// A board whose cable firmware write broke off waits silent on the cable,
// with the rescue marker the update left in this home: the search offers it
// through the API's own marker, image and moved-port bindings, on the port the
// write began on and on one it came back under.
TEST(DeviceSearchRescue, AHalfWrittenBoardIsOfferedFromItsMarker) {
  auto board = sim::CableSim::Start(std::make_shared<sim::DeviceState>(), sim::CableFaults{.silent = true});
  ASSERT_TRUE(board) << board.error().Message();
  const std::string pty = (*board)->path();
  // The board's pseudo-terminal is the only port (the machine's own stay
  // untouched), and a silent board is waited for only briefly.
  auto short_sender = [] { return usb::NewSenderWithConfig(nullptr, nullptr, 0ns, 600ms, 0ns, -1ns); };
  usb::PortHooks hooks;
  hooks.discover = [pty]() -> Result<std::vector<std::string>> { return std::vector<std::string>{pty}; };
  hooks.attached_ports = hooks.discover;
  hooks.non_usb_ports = [] { return std::set<std::string>{}; };
  hooks.new_probe_sender = short_sender;
  // Puts the previous hooks back when the test leaves, including by a failed ASSERT.
  // ReplacePortHooks returns the hooks it displaces, so one expression installs and saves; the
  // hooks are process-wide and would otherwise leak into later tests.
  struct Restore {
    usb::PortHooks hooks;
    ~Restore() { usb::ReplacePortHooks(hooks); }
  } restore{usb::ReplacePortHooks(hooks)};
  // Shared with the readCableHello hook below, whose copy keeps the sender alive for as long as
  // the server may call it.
  std::shared_ptr<usb::Sender> reader = short_sender();

  ServerHarness h(true);
  h.SetEnv("GLOWDECK_DISABLE_LAN_SCAN", "1");
  auto& d = h.server().devices();
  d.sleep = [](const Context&, Duration) -> Status { return Fail(DeadlineExceeded()); };
  d.readCableHello = [reader](const Context&, const std::string& port) { return reader->ReadHello(port); };
  // The file must hold the very bytes whose SHA-256 goes into the marker below.
  const std::string image = h.home() + "/firmware-1.0.37.bin";
  ASSERT_TRUE(WriteFilePlain(image, "image bytes"));

  struct Case {
    std::string name;
    std::string port;
    std::vector<std::string> ports_then;
  };
  // In the second case the marker names a port that no longer exists and the pseudo-terminal isn't
  // among the ports seen at the write. It therefore counts as newly arrived, which is how the
  // moved board is recognised.
  const Case cases[] = {
      {"on its port", pty, {pty}},
      {"back under another name", "/dev/ttyUSB-gone", {"/dev/ttyUSB-gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    firmwareupdate::RescueMarker m{.Port = c.port,
                                   .Board = "esp8266-smalltv-st7789",
                                   .Firmware = "1.0.30",
                                   .TargetFirmware = "1.0.37",
                                   .ImagePath = image,
                                   .ImageSHA256 = firmwareupdate::SHA256Hex("image bytes"),
                                   .ChipMAC = "0011223344556677",
                                   .Ports = c.ports_then};
    // Takes the harness clock's present time, so the marker is fresh by the clock the server
    // itself uses.
    m.WriteStartedAt.value = h.clock().Now();
    ASSERT_TRUE(firmwareupdate::SaveRescueMarker(h.home(), m));
    auto res = h.Call("POST", "/v1/device/search", "{}");
    ASSERT_EQ(200, res.status) << res.body;
    auto body = ParseJSON(res.body);
    ASSERT_TRUE(body) << res.body;
    ASSERT_EQ(1u, (*body)["devices"].size()) << res.body;
    const Json& entry = (*body)["devices"][0];
    EXPECT_EQ("cable://glowdeck", entry["target"]);
    EXPECT_EQ(true, entry["rescue"]);
    EXPECT_EQ("esp8266-smalltv-st7789", entry["board"]);
    // The version comes from the marker's Firmware, not its TargetFirmware: the silent board can't
    // report one and the write to 1.0.37 never finished.
    EXPECT_EQ("1.0.30", entry["firmware"]);
  }

  reader->Close();
}

// The operating system refuses this program the local network (connect
// fails with EACCES, as under a firewall rule or sandbox): the search says
// so instead of answering an empty list.
TEST(DeviceSearchDenied, PermissionDeniedByTheNetworkIs403) {
  auto denied = std::make_shared<httpclient::Client>();
  denied->timeout = 10s;
  std::atomic<int> dials{0};
  // Keeps the real curl transport and replaces just the socket creation, so the error passes
  // through the same mapping as a genuine refusal by the system.
  denied->round_trip = [&dials](const httpclient::Request& r) {
    httpclient::Request req = r;
    req.open_socket = [&dials](int, int, int) {
      ++dials;
      errno = EACCES;
      return -1;
    };
    return httpclient::CurlRoundTrip(req);
  };
  // Declared before the harness, like dials, so both outlive the server whose hooks refer to them.
  runtimeconfig::Config cfg;
  Options options;
  options.HTTPClient = denied;
  ServerHarness h(false, options);
  auto& d = h.server().devices();
  d.discoverCableDevices = nullptr;
  d.subnetTargets = nullptr;
  // Reports a usable network, so the 503 for a missing one can't come first and hide the 403.
  d.localNetworkAvailable = [] { return true; };
  cfg.DeviceID = "GD-1";
  cfg.DeviceTarget = "http://127.0.0.1:7";
  h.server().deps().loadConfig = [&cfg](std::string_view) -> Result<runtimeconfig::Config> { return cfg; };
  // The first body names a target; the second names none and falls back to the saved one on port
  // 7. Both ways must end in the same refusal.
  for (const std::string body : {R"({"target":"127.0.0.1:9"})", R"({})"}) {
    dials = 0;
    auto res = h.Call("POST", "/v1/device/search", body);
    EXPECT_EQ(403, res.status) << body << " " << res.body;
    auto j = ParseJSON(res.body);
    ASSERT_TRUE(j) << res.body;
    EXPECT_EQ("local_network_access_denied", (*j)["error"]["code"]) << body;
    EXPECT_EQ("Local Network access is off for Glowdeck Control Center.", (*j)["error"]["message"]);
    // Proves that the refusal came from an attempted connection and not from an earlier check.
    EXPECT_GE(dials.load(), 1) << body;
  }
}

// One sweep for real inside a network namespace the test makes: a veth
// pair on a private /28, the simulated device on port 80 of one end, the
// API's own interface listing and subnet enumeration.
constexpr char kNetnsChildEnv[] = "GLOWDECK_DEVICE_SEARCH_NETNS_CHILD";

TEST(DeviceSearchInNetworkNamespace, Inner) {
  if (std::getenv(kNetnsChildEnv) == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
  // A new network namespace starts with its loopback down, and the test client needs it to reach
  // the API.
  ASSERT_EQ(0, std::system("ip link set lo up"));
  ASSERT_EQ(0, std::system("ip link add gdsrch0 type veth peer name gdsrch1 && "
                           "ip addr add 192.168.78.1/28 dev gdsrch0 && ip addr add 192.168.78.9/28 dev gdsrch1 && "
                           "ip link set gdsrch0 up && ip link set gdsrch1 up"));
  // Port 80 is the HTTP default, which is why the target expected below carries no port.
  sim::WiFiSim device({.host = "192.168.78.9", .port = 80, .device_id = "GD-NETNS"});
  ASSERT_TRUE(device.Start());
  ServerHarness h(true);
  h.server().devices().discoverCableDevices = nullptr;
  h.server().devices().sleep = [](const Context& ctx, Duration) -> Status {
    return ctx.Err() ? Fail(*ctx.Err()) : Ok();
  };
  h.Start();
  auto res = h.Client()->Post("/v1/device/search", "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  auto body = ParseJSON(res->body);
  ASSERT_TRUE(body);
  bool found = false;
  for (const auto& d : (*body)["devices"]) found = found || d["target"] == "http://192.168.78.9";
  EXPECT_TRUE(found) << res->body;
}

// Runs Inner in a child process with the variable set. Skipping when it is already set keeps the
// child from starting another.
TEST(DeviceSearchInNetworkNamespace, FindsTheDeviceOnAVethAddress) {
  if (std::getenv(kNetnsChildEnv) != nullptr) GTEST_SKIP();
  // Tries the needed privileges first with a throwaway namespace, whose links vanish with it. A
  // machine that forbids this skips the test instead of failing it.
  if (std::system("unshare -rn ip link add t0 type veth peer name t1 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no network namespaces with veth pairs here";
  }
  auto run = glowdeck::testing::RunTestInNetworkNamespace(kNetnsChildEnv, "DeviceSearchInNetworkNamespace.Inner");
  ASSERT_TRUE(run.ran);
  EXPECT_TRUE(run.Passed()) << run.output;
}

}  // namespace
}  // namespace glowdeck::companionapi
