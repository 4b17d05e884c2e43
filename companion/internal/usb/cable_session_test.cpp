// The Cable session against the simulated Glowdeck on a real pseudo-terminal
// pair: the bytes on the wire, the hello exchange with the device's faults,
// and the errors a user sees when the device misbehaves or goes away.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "errcode/errcode.hpp"
#include "protocol/frame.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/line_tap.hpp"
#include "usb/control.hpp"
#include "usb/sender.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;
using sim::CableFaults;
using sim::CableSim;

std::unique_ptr<CableSim> StartSim(CableFaults faults = {}, sim::DeviceIdentity identity = {}) {
  auto s = CableSim::Start(std::make_shared<sim::DeviceState>(identity), std::move(faults));
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// A sender on the platform ports whose modem lines reach the simulator.
std::unique_ptr<Sender> TappedSender(CableSim& device, Duration window, Duration silent_reset_after,
                                     Duration write_timeout = 2s) {
  auto opener = std::make_shared<sim::LineTapOpener>(
      DefaultOpener(), [&device](bool dtr, bool rts) { device.SetControlLines(dtr, rts); });
  return NewSenderWithConfig(opener, nullptr, 0ns, window, write_timeout, silent_reset_after);
}

protocol::Frame SampleFrame() {
  protocol::Frame f;
  f.V = 2;
  f.Provider = "claude";
  f.Label = "Claude <Max> & co";
  f.UsageWindows = {{"session", "Session", 42, 3600}, {"weekly", "Week", 7, 86400}};
  f.Time = "21:45";
  f.Activity = "coding";
  return f;
}

TEST(CableSession, HelloCapturesCapabilitiesOverTheWire) {
  auto device = StartSim();
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 0ns, 0ns);

  auto caps = sender->DeviceCapabilities(device->path());
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_TRUE(caps->Known);
  EXPECT_EQ("gd-sim-0001", caps->DeviceID);
  EXPECT_EQ("esp32-lilygo-t-display-s3", caps->Board);
  EXPECT_EQ(2, caps->NegotiatedProtocolVersion);
  EXPECT_EQ(1024, caps->MaxFrameBytes);
  EXPECT_EQ("usb", caps->ActiveTransport);
  EXPECT_EQ("cable", caps->ConnectionMode);

  // The request on the wire is the fixed 32-byte line, nothing else.
  EXPECT_EQ(std::string(kHelloRequestLine), device->ReceivedBytes());
  EXPECT_EQ(32u, kHelloRequestLine.size());

  auto [held, seen] = sender->CurrentHello();
  ASSERT_TRUE(seen);
  EXPECT_EQ("gd-sim-0001", held.DeviceID);
  EXPECT_EQ(device->path(), sender->OpenPath());

  // Capabilities are served from the held hello while the port stays open.
  ASSERT_TRUE(sender->DeviceCapabilities(device->path()));
  EXPECT_EQ(1u, device->hello_requests());

  // Every hello read asks the device afresh and records the port.
  auto hello = sender->ReadHello(device->path());
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(2u, device->hello_requests());
  EXPECT_EQ(device->path(), sender->CablePath());
}

TEST(CableSession, HelloSurvivesTheDevicesWaysOfPrintingIt) {
  struct Case {
    const char* name;
    CableFaults faults;
  };
  CableFaults noisy;
  noisy.noise_before_hello = "\xfe\x13 ets Jan  8 2013,rst cause:2, boot mode:(3,6) ";
  CableFaults split;
  split.split_hello_bytes = 40;  // pieces arrive in separate reads
  CableFaults noisy_and_split = noisy;
  noisy_and_split.split_hello_bytes = 97;
  const Case cases[] = {{"noise before the hello", noisy},
                        {"hello split across reads", split},
                        {"both", noisy_and_split}};
  for (const Case& c : cases) {
    auto device = StartSim(c.faults);
    auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 0ns, -1ns);
    auto hello = sender->ReadHello(device->path());
    ASSERT_TRUE(hello) << c.name << ": " << hello.error().Message();
    EXPECT_EQ("gd-sim-0001", hello->DeviceID) << c.name;
    EXPECT_EQ(1u, device->hello_requests()) << c.name;
  }
}

TEST(CableSession, FramesOnTheWireAreMarshalLineBytes) {
  auto device = StartSim();
  protocol::Frame first = SampleFrame();
  protocol::Frame second = SampleFrame();
  second.V = 1;
  second.Provider = "codex";
  auto line1 = protocol::MarshalLine(first);
  auto line2 = protocol::MarshalLine(second);
  ASSERT_TRUE(line1 && line2);
  ASSERT_EQ('\n', line1->back());

  // Through the module-level function on the default sender, as the display
  // worker sends them.
  ASSERT_TRUE(SendLine(device->path(), *line1));
  ASSERT_TRUE(SendLine(device->path(), line2->substr(0, line2->size() - 1)));  // line feed added
  ASSERT_TRUE(device->state()->WaitForFrames(2, 2s));

  // Byte for byte, no carriage return, no hello exchange, nothing else.
  EXPECT_EQ(*line1 + *line2, device->ReceivedBytes());
  EXPECT_EQ((std::vector<std::string>{line1->substr(0, line1->size() - 1), line2->substr(0, line2->size() - 1)}),
            device->state()->Frames());
  EXPECT_EQ(device->path(), LastCablePort());
  CloseDefaultSender();
  EXPECT_EQ("", DefaultSender().OpenPath());
}

TEST(CableSession, BlockedWriteFailsAtItsDeadlineAndTheNextSendReopens) {
  CableFaults stalled;
  stalled.stop_reading = true;  // the queue fills and stays full
  auto device = StartSim(stalled);
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 300ms, 0ns);

  std::string big(256 * 1024, 'x');
  big.back() = '\n';
  auto started = std::chrono::steady_clock::now();
  auto st = sender->Send(device->path(), big);
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // bounded, not stuck
  EXPECT_EQ("transport/serial-write (send-line) path=" + device->path() + ": serial write timeout",
            st.error().Message());
  EXPECT_EQ("transport/serial-write", errcode::Of(st.error()));
  EXPECT_EQ("Verify cable and power, then wait for daemon reconnect retry.", errcode::Recovery(st.error()));
  EXPECT_EQ("", sender->OpenPath());  // closed, which also ends the abandoned write

  CableFaults healthy;
  device->set_faults(healthy);
  std::this_thread::sleep_for(100ms);  // let the device drain what did get through
  auto line = protocol::MarshalLine(SampleFrame());
  ASSERT_TRUE(line);
  // The first line after the stall ends the half-written one on the device
  // side; the one after it arrives whole.
  ASSERT_TRUE(sender->Send(device->path(), *line));
  ASSERT_TRUE(sender->Send(device->path(), *line));
  EXPECT_EQ(device->path(), sender->OpenPath());
  ASSERT_TRUE(device->state()->WaitForFrames(1, 2s));
  EXPECT_EQ(line->substr(0, line->size() - 1), device->state()->Frames().back());
}

TEST(CableSession, SilentBoardIsResetOnceAndThenAnswers) {
  CableFaults hung;
  hung.silent_until_reset = true;
  auto device = StartSim(hung);
  auto sender = TappedSender(*device, 5s, 300ms);

  auto hello = sender->ReadHello(device->path());
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ("gd-sim-0001", hello->DeviceID);
  EXPECT_EQ(1u, device->resets());
}

TEST(CableSession, SilentDeviceGivesHelloUnavailableAfterOneReset) {
  CableFaults mute;
  mute.silent = true;
  auto device = StartSim(mute);
  auto sender = TappedSender(*device, 2500ms, 500ms);

  auto hello = sender->ReadHello(device->path());
  ASSERT_FALSE(hello);
  EXPECT_EQ("protocol/device-hello-unavailable (read-hello) path=" + device->path() + ": device hello unavailable",
            hello.error().Message());
  EXPECT_EQ("protocol/device-hello-unavailable", errcode::Of(hello.error()));
  EXPECT_EQ("Reconnect the board to emit boot hello; runtime will fallback if still unavailable.",
            errcode::Recovery(hello.error()));
  EXPECT_EQ(1u, device->resets());
  // About one request a second over the window.
  EXPECT_GE(device->hello_requests(), 2u);
  EXPECT_LE(device->hello_requests(), 4u);
  EXPECT_EQ("", sender->OpenPath());
  EXPECT_EQ("", sender->CablePath());
}

TEST(CableSession, NoResetWhenDisabledOrWhenTheWindowIsShorterThanTheSilence) {
  CableFaults mute;
  mute.silent = true;
  struct Case {
    const char* name;
    Duration window, silent_reset_after;
  };
  const Case cases[] = {{"disabled", 1500ms, -1ns}, {"window shorter", 1s, 2s}};
  for (const Case& c : cases) {
    auto device = StartSim(mute);
    auto sender = TappedSender(*device, c.window, c.silent_reset_after);
    EXPECT_FALSE(sender->ReadHello(device->path())) << c.name;
    EXPECT_EQ(0u, device->resets()) << c.name;
  }
}

TEST(CableSession, SilentDeviceGivesBlankCapabilitiesAndKeepsThePortOpen) {
  CableFaults mute;
  mute.silent = true;
  auto device = StartSim(mute);
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 1200ms, 0ns, -1ns);

  auto caps = sender->DeviceCapabilities(device->path());
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(BlankCapabilities(), *caps);
  EXPECT_EQ(device->path(), sender->OpenPath());
  EXPECT_FALSE(sender->CurrentHello().second);

  // No hello held, so the next call asks again.
  size_t before = device->hello_requests();
  device->set_faults({});
  caps = sender->DeviceCapabilities(device->path());
  ASSERT_TRUE(caps);
  EXPECT_EQ("gd-sim-0001", caps->DeviceID);
  EXPECT_GT(device->hello_requests(), before);
}

TEST(CableSession, LegacyHelloIsReusedWithinTheWindow) {
  sim::DeviceIdentity old;
  old.device_id = "";
  old.board = "esp8266-smalltv-st7789";
  auto device = StartSim({}, old);
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 0ns, -1ns);

  auto first = sender->ReadHello(device->path());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(IsLegacyCableHello(*first));
  auto second = sender->ReadHello(device->path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(1u, device->hello_requests());  // nothing written the second time
  EXPECT_EQ("", sender->CablePath());       // no identity, no record
  sender->Close();

  // Once older than the window, the port is closed, reopened and asked again.
  struct Counter final : PortOpener {
    std::shared_ptr<PortOpener> inner;
    int opens = 0;
    Result<SerialPortPtr> Open(const std::string& p, const SerialMode& m) override {
      ++opens;
      return inner->Open(p, m);
    }
  };
  auto opener = std::make_shared<Counter>();
  opener->inner = DefaultOpener();
  auto short_window = NewSenderWithConfig(opener, nullptr, 0ns, 400ms, 0ns, -1ns);
  ASSERT_TRUE(short_window->ReadHello(device->path()));
  std::this_thread::sleep_for(450ms);
  ASSERT_TRUE(short_window->ReadHello(device->path()));
  EXPECT_EQ(2, opener->opens);
  EXPECT_EQ(3u, device->hello_requests());
}

TEST(CableSession, UnpluggedDeviceGivesCodedErrorsWithRecovery) {
  auto device = StartSim();
  // Reach the device through a name of our own: once unplugged, its pty
  // number can go to another test running in parallel.
  glowdeck::testing::TempDir dir("gd-unplug");
  const std::string port = dir.Join("ttyACM-glowdeck");
  std::filesystem::create_symlink(device->path(), port);
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 500ms, 0ns);
  auto line = protocol::MarshalLine(SampleFrame());
  ASSERT_TRUE(line);
  ASSERT_TRUE(sender->Send(port, *line));

  device->Disconnect();
  std::filesystem::remove(port);
  auto st = sender->Send(port, *line);
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-write (send-line) path=" + port + ": write " + port +
                ": input/output error",
            st.error().Message());
  EXPECT_EQ("Verify cable and power, then wait for daemon reconnect retry.", errcode::Recovery(st.error()));
  EXPECT_EQ("", sender->OpenPath());

  // The port is gone from the system: the reopen fails.
  st = sender->Send(port, *line);
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-open (open-port) path=" + port + ": open " + port +
                ": no such file or directory",
            st.error().Message());
  EXPECT_EQ("Release serial lock (`lsof <port>`), reconnect device, and retry.", errcode::Recovery(st.error()));

  auto hello = sender->ReadHello(port);
  ASSERT_FALSE(hello);
  EXPECT_EQ("transport/serial-open", errcode::Of(hello.error()));
}

TEST(CableSession, UnplugDuringAHelloWaitEndsIt) {
  CableFaults mute;
  mute.silent = true;
  auto device = StartSim(mute);
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 20s, 0ns, -1ns);
  std::thread unplug([&] {
    ASSERT_TRUE(device->WaitForHelloRequests(1, 2s));
    device->Disconnect();
  });
  auto started = std::chrono::steady_clock::now();
  auto hello = sender->ReadHello(device->path());
  unplug.join();
  ASSERT_FALSE(hello);
  EXPECT_EQ("protocol/device-hello-unavailable", errcode::Of(hello.error()));
  // The read error ends the capture long before the 20 s window.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A port name of the test's own that can be pointed at another device, as
// a udev link follows a board that is plugged in again.
class PortLink {
 public:
  std::string path() const { return dir_.Join("ttyACM-glowdeck"); }
  void PointAt(const std::string& target) {
    std::filesystem::remove(path());
    std::filesystem::create_symlink(target, path());
  }

 private:
  glowdeck::testing::TempDir dir_{"gd-hangup"};
};

TEST(CableSession, HangUpDuringARequestFailsItAtOnceAndTheNextOneReopens) {
  auto first = StartSim();
  auto first_requests = sim::CableRequests::Install(*first);
  first_requests->AddScript("settings", {.action = sim::RequestScript::Action::kSilent});
  PortLink link;
  link.PointAt(first->path());
  // A reply window far longer than the test may take: the hang-up, not the
  // window, has to end the wait.
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 60s, 2s, -1ns);

  std::thread unplug([&] {
    ASSERT_TRUE(first->WaitForLines(1, 10s));
    first->Disconnect();
  });
  auto settings = sender->ReadSettings(Context::Background(), link.path(), "gd-sim-0001");
  unplug.join();
  ASSERT_FALSE(settings);
  // The port's own error, not the silent device's "did not acknowledge".
  EXPECT_EQ("settings on " + link.path() + ": read " + link.path() + ": input/output error",
            settings.error().Message());
  EXPECT_TRUE(IsPortGoneError(settings.error()));
  EXPECT_EQ("", sender->OpenPath());  // forgotten, not kept for the next call

  // The board comes back under the same name: the next request opens it
  // afresh and is answered.
  auto second = StartSim();
  auto second_requests = sim::CableRequests::Install(*second);
  link.PointAt(second->path());
  settings = sender->ReadSettings(Context::Background(), link.path(), "gd-sim-0001");
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(80, settings->Display.BrightnessPercent);
  EXPECT_EQ(link.path(), sender->OpenPath());
  EXPECT_EQ((std::vector<std::string>{R"({"kind":"request","op":"settings","deviceId":"gd-sim-0001"})"}),
            second->ReceivedLines());
}

TEST(CableSession, HangUpAfterASilentCaptureIsForgotten) {
  CableFaults mute;
  mute.silent = true;
  auto device = StartSim(mute);
  auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 20s, 0ns, -1ns);
  std::thread unplug([&] {
    ASSERT_TRUE(device->WaitForHelloRequests(1, 10s));
    device->Disconnect();
  });
  // A silent capture keeps the port open; one that found the port gone
  // does not.
  auto caps = sender->DeviceCapabilities(device->path());
  unplug.join();
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(BlankCapabilities(), *caps);
  EXPECT_EQ("", sender->OpenPath());
}

TEST(CableSession, PortBelongsToOneOpenerAtATime) {
  auto device = StartSim();
  auto holder = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 0ns, 0ns);
  ASSERT_TRUE(holder->Send(device->path(), "\n"));

  auto other = NewSenderWithConfig(nullptr, nullptr, 0ns, 5s, 0ns, 0ns);
  auto st = other->Send(device->path(), "\n");
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-open", errcode::Of(st.error()));

  auto probe = ProbePort(device->path());
  ASSERT_FALSE(probe);
  EXPECT_EQ("transport/serial-probe (probe-open) path=" + device->path() + ": open " + device->path() +
                ": device or resource busy",
            probe.error().Message());
  EXPECT_EQ("Release the serial port (`lsof <port>`), reconnect device, and retry setup.",
            errcode::Recovery(probe.error()));

  holder->Close();
  EXPECT_TRUE(ProbePort(device->path()));
  EXPECT_TRUE(other->Send(device->path(), "\n"));
}

}  // namespace
}  // namespace glowdeck::usb
