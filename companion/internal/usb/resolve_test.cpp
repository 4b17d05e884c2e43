// Port resolution against simulated devices on pseudo-terminal pairs, which
// TALLYMETER_DISPLAY_SERIAL_PORTS makes count as USB ports: one display among
// a foreign device and an empty port, two displays, old firmware, a display
// in WiFi mode, ports that vanish or cannot be opened.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "errcode/errcode.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "usb/resolve.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;
using sim::CableFaults;
using sim::CableSim;
using sim::DeviceIdentity;

constexpr Duration kWindow = 600ms;

std::unique_ptr<Sender> ShortSender() { return NewSenderWithConfig(nullptr, nullptr, 0ns, kWindow, 0ns, -1ns); }

DeviceIdentity Display(std::string id) {
  DeviceIdentity d;
  d.device_id = std::move(id);
  return d;
}

DeviceIdentity Foreign() {
  DeviceIdentity d;
  d.device_id = "gps-1";
  d.board = "acme-gps-receiver";
  return d;
}

DeviceIdentity Legacy(std::string firmware) {
  DeviceIdentity d;
  d.device_id.clear();
  d.board = "esp8266-smalltv-st7789";
  d.firmware = std::move(firmware);
  return d;
}

std::string Text(const Result<std::string>& r) { return r ? *r : r.error().Message(); }

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
    saved_env_ = old ? std::optional<std::string>(old) : std::nullopt;
    PortHooks hooks;
    hooks.new_probe_sender = ShortSender;  // discovery and the legacy search
    saved_hooks_ = ReplacePortHooks(hooks);
  }
  void TearDown() override {
    CloseDefaultSender();
    ReplacePortHooks(saved_hooks_);
    if (saved_env_) {
      ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
    }
  }

  // Starts one simulated device per identity (nullopt: a port on which
  // nothing answers) and lists all their ports as USB ports.
  void Attach(const std::vector<std::optional<DeviceIdentity>>& devices) {
    std::string list;
    for (const auto& d : devices) {
      CableFaults faults;
      faults.silent = !d.has_value();
      auto s = CableSim::Start(std::make_shared<sim::DeviceState>(d.value_or(DeviceIdentity{})), faults);
      ASSERT_TRUE(s) << s.error().Message();
      if (!list.empty()) list += ":";
      list += (*s)->path();
      sims_.push_back(std::move(*s));
    }
    ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", list.c_str(), 1);
  }
  const std::string& Path(size_t i) const { return sims_.at(i)->path(); }

  std::vector<std::unique_ptr<CableSim>> sims_;
  std::optional<std::string> saved_env_;
  PortHooks saved_hooks_;
};

TEST_F(ResolveTest, OneDisplayAmongAForeignDeviceAndAnEmptyPort) {
  Attach({Foreign(), Display("gd-sim-0001"), std::nullopt});
  auto sender = ShortSender();

  // Control resolution probes all three at once and takes over the winner's
  // open port with its hello.
  EXPECT_EQ(Path(1), Text(sender->ResolveControlPort("", "")));
  EXPECT_EQ(Path(1), sender->OpenPath());
  EXPECT_EQ(Path(1), sender->CablePath());
  auto [hello, seen] = sender->CurrentHello();
  ASSERT_TRUE(seen);
  EXPECT_EQ("gd-sim-0001", hello.DeviceID);
  EXPECT_EQ((std::pair<std::string, bool>{Path(1), true}), sender->OpenGlowdeckPort());

  // The held port is reused, its hello asked afresh.
  size_t asked = sims_[1]->hello_requests();
  EXPECT_EQ(Path(1), Text(sender->ResolveControlPort("", "GD-SIM-0001")));
  EXPECT_EQ(asked + 1, sims_[1]->hello_requests());

  // Frame-path resolution asks the candidates one by one on the sender.
  sender->Close();  // a port opens for one sender at a time
  auto fresh = ShortSender();
  EXPECT_EQ(Path(1), Text(fresh->ResolvePort("", "")));
  EXPECT_EQ(Path(1), fresh->OpenPath());
  EXPECT_EQ(Path(1), Text(fresh->ResolvePort(Path(1), "gd-sim-0001")));

  // Every other device answered something, and no request went anywhere
  // but the hello.
  for (size_t i : {0u, 2u}) {
    for (const auto& line : sims_[i]->ReceivedLines()) {
      EXPECT_EQ(R"({"kind":"request","op":"hello"})", line);
    }
  }
}

TEST_F(ResolveTest, NothingMatchingReportsWhatAnswered) {
  struct Case {
    const char* name;
    std::vector<std::optional<DeviceIdentity>> devices;
    std::string device_id;
    std::string code;
    std::string cause;
    std::string recovery;
  };
  const Case cases[] = {
      {"foreign and empty", {Foreign(), std::nullopt}, "", "transport/foreign-serial-device",
       "a non-Glowdeck serial device answered hello",
       "Disconnect the other serial device and connect Glowdeck with a data-capable Cable."},
      {"only an empty port", {std::nullopt}, "", "transport/no-matching-glowdeck",
       "no matching Cable Glowdeck answered hello",
       "Connect the expected Glowdeck by Cable and retry. Foreign serial devices are ignored."},
      {"another display", {Display("gd-other")}, "gd-wanted", "transport/no-matching-glowdeck",
       R"(Glowdeck deviceId "gd-wanted" was not found)",
       "Connect the expected Glowdeck by Cable and retry. Foreign serial devices are ignored."},
      {"old firmware", {Legacy("0.9.1"), std::nullopt}, "", "transport/cable-firmware-too-old",
       "Glowdeck firmware 0.9.1 answered over Cable without a deviceId",
       "Update Glowdeck over WiFi first, then reconnect the Cable."},
      {"old firmware without a version", {Legacy("")}, "", "transport/cable-firmware-too-old",
       "Glowdeck answered over Cable without a deviceId", "Update Glowdeck over WiFi first, then reconnect the Cable."},
      {"foreign outranks old firmware", {Legacy("0.9.1"), Foreign()}, "", "transport/foreign-serial-device",
       "a non-Glowdeck serial device answered hello",
       "Disconnect the other serial device and connect Glowdeck with a data-capable Cable."},
  };
  for (const Case& c : cases) {
    TearDown();
    sims_.clear();
    SetUp();
    Attach(c.devices);
    auto sender = ShortSender();
    auto port = sender->ResolveControlPort("", c.device_id);
    ASSERT_FALSE(port) << c.name;
    EXPECT_EQ(c.code + " (resolve-glowdeck): " + c.cause, port.error().Message()) << c.name;
    EXPECT_EQ(c.code, errcode::Of(port.error())) << c.name;
    EXPECT_EQ(c.recovery, errcode::Recovery(port.error())) << c.name;
    EXPECT_EQ("", sender->OpenPath()) << c.name;
    // The frame path decides the same way.
    auto frame_port = ShortSender()->ResolvePort("", c.device_id);
    ASSERT_FALSE(frame_port) << c.name;
    EXPECT_EQ(c.code, errcode::Of(frame_port.error())) << c.name;
  }
  // Old firmware is found by type with its board and version.
  TearDown();
  sims_.clear();
  SetUp();
  Attach({Legacy("0.9.1")});
  auto port = ShortSender()->ResolveControlPort("", "");
  ASSERT_FALSE(port);
  const auto* legacy = As<LegacyCableFirmwareError>(port.error());
  ASSERT_NE(nullptr, legacy);
  EXPECT_EQ("esp8266-smalltv-st7789", legacy->Board);
  EXPECT_EQ("0.9.1", legacy->Firmware);
}

TEST_F(ResolveTest, TwoDisplays) {
  Attach({Display("gd-b"), Display("GD-A")});
  std::vector<std::string> listed = {Path(0), Path(1)};
  std::sort(listed.begin(), listed.end());
  auto sender = ShortSender();
  ASSERT_TRUE(sender->ReadHello(Path(0)));  // an open port the ambiguity must close

  auto port = sender->ResolveControlPort("", "");
  ASSERT_FALSE(port);
  EXPECT_EQ("transport/multiple-glowdecks (resolve-glowdeck): multiple matching Glowdecks: " + listed[0] + ", " +
                listed[1],
            port.error().Message());
  EXPECT_EQ("Leave exactly one matching Glowdeck connected and retry.", errcode::Recovery(port.error()));
  EXPECT_EQ("", sender->OpenPath());

  // Asking for one of them picks it, without regard to case.
  EXPECT_EQ(Path(1), Text(sender->ResolveControlPort("", "gd-a")));
  EXPECT_EQ(Path(0), Text(sender->ResolveControlPort("", "GD-B")));
  EXPECT_EQ(Path(0), sender->OpenPath());

  // Discovery lists both, by device id.
  sender->Close();
  auto found = DiscoverGlowdecks(Context::Background());
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(2u, found->size());
  EXPECT_EQ("GD-A", (*found)[0].Hello.DeviceID);
  EXPECT_EQ(Path(1), (*found)[0].Port);
  EXPECT_EQ("gd-b", (*found)[1].Hello.DeviceID);
  EXPECT_EQ(Path(0), (*found)[1].Port);
}

TEST_F(ResolveTest, DiscoveryAndTheLegacySearch) {
  // One display seen on two ports counts once; old firmware and foreign
  // devices are not listed.
  Attach({Display("gd-twin"), Display("gd-twin"), Foreign(), Legacy("0.9.1"), std::nullopt});
  auto found = DiscoverGlowdecks(Context::Background());
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(1u, found->size());
  EXPECT_EQ("gd-twin", found->front().Hello.DeviceID);

  auto legacy = FindLegacyCableGlowdeck();
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ(Path(3), legacy->Port);
  EXPECT_EQ("0.9.1", legacy->Hello.Firmware);

  // Discovery ranks old firmware above a foreign device.
  TearDown();
  sims_.clear();
  SetUp();
  Attach({Foreign(), Legacy("0.9.1")});
  found = DiscoverGlowdecks(Context::Background());
  ASSERT_FALSE(found);
  EXPECT_EQ("transport/cable-firmware-too-old (discover-glowdecks): Glowdeck firmware 0.9.1 answered over Cable "
            "without a deviceId",
            found.error().Message());
  EXPECT_NE(nullptr, As<LegacyCableFirmwareError>(found.error()));

  // Two displays with old firmware are ambiguous for the legacy search; the
  // other board of the supported pair is not flashed that way.
  TearDown();
  sims_.clear();
  SetUp();
  DeviceIdentity esp32_legacy = Legacy("0.8.0");
  esp32_legacy.board = "esp32-lilygo-t-display-s3";
  Attach({Legacy("0.9.1"), Legacy("0.9.2"), esp32_legacy});
  legacy = FindLegacyCableGlowdeck();
  ASSERT_FALSE(legacy);
  EXPECT_EQ("transport/multiple-glowdecks (find-legacy-glowdeck): more than one Glowdeck with pre-Cable firmware "
            "answered hello",
            legacy.error().Message());

  // Only a foreign device: discovery reports it, the legacy search finds none.
  TearDown();
  sims_.clear();
  SetUp();
  Attach({Foreign()});
  found = DiscoverGlowdecks(Context::Background());
  ASSERT_FALSE(found);
  EXPECT_EQ("transport/foreign-serial-device", errcode::Of(found.error()));
  legacy = FindLegacyCableGlowdeck();
  ASSERT_FALSE(legacy);
  EXPECT_EQ("transport/no-matching-glowdeck (find-legacy-glowdeck): no Glowdeck with pre-Cable firmware answered "
            "hello",
            legacy.error().Message());
}

TEST_F(ResolveTest, DiscoveryWaitsForTheSharedSenderWithoutBlocking) {
  Attach({Display("gd-sim-0001")});
  // The default sender holds the display's port: discovery asks it there.
  ASSERT_TRUE(SendLine(Path(0), "{}"));
  auto found = DiscoverGlowdecks(Context::Background());
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(1u, found->size());
  EXPECT_EQ(Path(0), DefaultSender().OpenPath());

  // While another exchange holds the sender, discovery gives up with its
  // context rather than wait.
  sims_[0]->set_faults(CableFaults{.silent = true});
  std::thread busy([&] { (void)DefaultSender().ReadHello(Path(0)); });  // up to 30 s unless closed
  ASSERT_TRUE(sims_[0]->WaitForHelloRequests(3, 3s));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  found = DiscoverGlowdecks(ctx);
  ASSERT_FALSE(found);
  EXPECT_TRUE(Is(found.error(), DeadlineExceeded()));
  sims_[0]->Disconnect();  // ends the busy read
  busy.join();
  cancel();
}

TEST_F(ResolveTest, DisplayInWiFiModeAnswersControlButNotFrames) {
  DeviceIdentity wifi = Display("gd-air");
  wifi.connection_mode = "wifi";
  Attach({wifi});
  EXPECT_EQ(Path(0), Text(ShortSender()->ResolveControlPort("", "")));
  auto frame = ShortSender()->ResolvePort("", "");
  ASSERT_FALSE(frame);
  EXPECT_EQ("transport/no-matching-glowdeck", errcode::Of(frame.error()));
  auto found = DiscoverGlowdecks(Context::Background());
  ASSERT_TRUE(found);
  EXPECT_EQ(1u, found->size());
}

TEST_F(ResolveTest, PendingSwitchToTheCableIsConfirmed) {
  // Only a switch to the cable is confirmed over it: one to WiFi is the
  // user's, and stays pending until the device reaches the network.
  struct Case {
    const char* from;
    const char* to;
    bool confirmed;
  } cases[] = {{"wifi", "cable", true}, {"cable", "wifi", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    sims_.clear();
    Attach({Display("gd-sim-0001")});
    auto requests = sim::CableRequests::Install(*sims_[0]);
    auto hello = sims_[0]->state()->HelloJson();
    hello["capabilities"]["transport"]["transitionPending"] = true;
    hello["capabilities"]["transport"]["transitionFrom"] = c.from;
    hello["capabilities"]["transport"]["transitionTo"] = c.to;
    sims_[0]->state()->set_hello_override(hello.dump());
    auto sender = ShortSender();
    EXPECT_EQ(Path(0), Text(sender->ResolvePort("", "gd-sim-0001")));
    ASSERT_EQ(c.confirmed ? 1u : 0u, requests->Requests("confirm-connection-mode").size());
    EXPECT_NE(c.confirmed, sender->CurrentHello().first.Capabilities.Transport.TransitionPending);
    if (!c.confirmed) continue;

    // A refused confirmation fails the resolution.
    requests->AddScript("confirm-connection-mode", {.code = "busy", .message = "later"});
    auto port = sender->ResolvePort("", "gd-sim-0001");
    ASSERT_FALSE(port);
    EXPECT_EQ("confirm connection mode on " + Path(0) + ": device rejected confirmation: busy: later",
              port.error().Message());
  }
}

// Every display cycle asks whether its port is still there; a port whose
// device node exists is, without walking the whole port listing.
TEST_F(ResolveTest, PresentPortIsCheckedWithoutTheListing) {
  Attach({Display("gd-sim-0001")});
  auto sender = ShortSender();
  ASSERT_EQ(Path(0), Text(sender->ResolveControlPort("", "")));
  std::atomic<int> listed{0};
  PortHooks hooks = CurrentPortHooks();
  hooks.attached_ports = [&listed]() -> Result<std::vector<std::string>> {
    ++listed;
    return DefaultPortHooks().attached_ports();
  };
  ReplacePortHooks(hooks);
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_TRUE(sender->CablePortVanished());
    EXPECT_EQ(Path(0), Text(sender->ResolvePort("", "gd-sim-0001")));
  }
  EXPECT_EQ(0, listed.load());
}

TEST_F(ResolveTest, VanishedPortIsClosedAndReported) {
  // The device is reached through a name of its own, as a USB adapter's
  // device node: unplugging closes the pseudo-terminal and removes the name.
  // (A pseudo-terminal's own number may be taken by the next one opened
  // anywhere on the machine, so it cannot show a port that is gone.)
  Attach({Display("gd-sim-0001"), Display("gd-sim-0002"), Display("gd-sim-0003")});
  glowdeck::testing::TempDir folder("cable-vanish");
  const std::string& dir = folder.path();
  std::vector<std::string> names;
  for (size_t i = 0; i < 3; ++i) {
    names.push_back(dir + "/ttyUSB" + std::to_string(i));
    ::unlink(names[i].c_str());
    ASSERT_EQ(0, ::symlink(Path(i).c_str(), names[i].c_str()));
  }
  const std::string first = names[0];
  ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", first.c_str(), 1);
  auto unplug = [&](size_t i, const std::string& name) {
    sims_[i]->Disconnect();
    ::unlink(name.c_str());
  };

  auto sender = ShortSender();
  ASSERT_EQ(first, Text(sender->ResolveControlPort("", "")));
  EXPECT_TRUE(sender->CablePortVanished());

  unplug(0, first);
  auto st = sender->CablePortVanished();
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-port-not-found (resolve-glowdeck) path=" + first + ": serial port disappeared",
            st.error().Message());
  EXPECT_EQ("Reconnect the Glowdeck USB cable and retry.", errcode::Recovery(st.error()));
  EXPECT_EQ("", sender->OpenPath()) << "closed as soon as noticed";
  EXPECT_EQ(first, sender->CablePath()) << "the last port is still named";

  // A resolution on a sender that holds the vanished port fails at once,
  // for frames and for control requests alike.
  for (size_t i : {1u, 2u}) {
    ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", names[i].c_str(), 1);
    auto held = ShortSender();
    ASSERT_EQ(names[i], Text(held->ResolveControlPort("", "")));
    unplug(i, names[i]);
    auto port = i == 1 ? held->ResolvePort("", "") : held->ResolveControlPort(names[i], "");
    ASSERT_FALSE(port);
    EXPECT_EQ("transport/serial-port-not-found (resolve-glowdeck) path=" + names[i] + ": serial port disappeared",
              port.error().Message());
    EXPECT_EQ("", held->OpenPath());
  }
}

TEST_F(ResolveTest, PortsThatCannotBeOpened) {
  // Listed, present, but not terminals: every open fails.
  glowdeck::testing::TempDir folder("cable-ports");
  const std::string& dir = folder.path();
  const std::string a = dir + "/ttyUSB-a", b = dir + "/ttyUSB-b";
  ASSERT_TRUE(WriteFilePlain(a, "", 0600));
  ASSERT_TRUE(WriteFilePlain(b, "", 0600));
  ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", (a + ":" + b).c_str(), 1);

  auto port = ShortSender()->ResolveControlPort("", "");
  ASSERT_FALSE(port);
  EXPECT_EQ("transport/serial-open (open-port) path=" + b + ": open " + b + ": inappropriate ioctl for device",
            port.error().Message());
  auto found = DiscoverGlowdecks(Context::Background());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->empty());
  auto legacy = FindLegacyCableGlowdeck();
  ASSERT_FALSE(legacy);
  EXPECT_EQ("transport/serial-open", errcode::Of(legacy.error()));
}

TEST(ResolvePorts, CandidatesAliasesAndExplicitPorts) {
  ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", "/dev/pts/7: /tmp/odd-port", 1);
  EXPECT_EQ((std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyACM1", "/dev/pts/7", "/tmp/odd-port"}),
            CableSerialCandidates({"/dev/ttyS0", " /dev/ttyUSB0 ", "/dev/ttyACM1", " ", "/dev/pts/7", "/dev/pts/8",
                                   "/tmp/odd-port"}));
  ::unsetenv("TALLYMETER_DISPLAY_SERIAL_PORTS");

  EXPECT_EQ((std::vector<std::string>{"/dev/cu.x", "/dev/tty.y", " /dev/ttyUSB0"}),
            WithoutTTYAliases({"/dev/cu.x", "/dev/tty.x", "/dev/tty.y", " /dev/ttyUSB0"}));
  EXPECT_TRUE(SamePort("COM3", " com3"));
  EXPECT_FALSE(SamePort("/dev/ttyUSB0", "/dev/ttyusb0"));

  auto empty = ResolvePort("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ("transport/serial-port-not-found (resolve-explicit-port): an explicit serial port is required for recovery",
            empty.error().Message());
  EXPECT_EQ("Pass the exact recovery port from `ls /dev/cu.usb*`.", errcode::Recovery(empty.error()));
  auto missing = ResolvePort(" /dev/glowdeck-none ");
  ASSERT_FALSE(missing);
  EXPECT_EQ("transport/serial-port-not-found (resolve-explicit-port) path=/dev/glowdeck-none: stat "
            "/dev/glowdeck-none: no such file or directory",
            missing.error().Message());
  EXPECT_EQ("/dev/null", Text(ResolvePort(" /dev/null ")));

  PortHooks hooks;
  hooks.discover = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"COM1", "COM3"}; };
  hooks.non_usb_ports = [] { return std::set<std::string>{"COM1"}; };
  PortHooks saved = ReplacePortHooks(hooks);
  EXPECT_EQ("COM3", Text(ResolvePort("com3")));
  EXPECT_EQ("transport/serial-port-not-found (resolve-explicit-port) path=com9: serial port not found",
            Text(ResolvePort("com9")));
  EXPECT_EQ((std::vector<std::string>{"COM3"}), *ListCablePorts());
  EXPECT_EQ((std::vector<std::string>{"COM1", "COM3"}), *ListPorts());

  // No ports at all.
  hooks.discover = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  ReplacePortHooks(hooks);
  auto none = ShortSender()->ResolveControlPort("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ("transport/no-usb-serial-ports (resolve-glowdeck): no USB serial candidates found", none.error().Message());
  auto found = DiscoverGlowdecks(Context::Background());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  ReplacePortHooks(saved);
}

}  // namespace
}  // namespace glowdeck::usb
