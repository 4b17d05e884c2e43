/*
 * Pins how a Glowdeck on USB is found, identified, refused or offered for rescue, using a
 * DeviceManager whose hooks are replaced by lambdas so that no serial port is opened. CableFixture
 * logs the resolver and hello calls, which lets a test check the answer and the steps taken to
 * reach it. RescueFixture adds a port list, a rescue marker and a steady clock that moves with
 * each hello. The lambdas read the fixture's fields when called, so a test may change those fields
 * at any point between calls.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "devicemgmt/cable_errors.hpp"
#include "devicemgmt/manager.hpp"
#include "errcode/errcode.hpp"
#include "usb/resolve.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::devicemgmt {
namespace {

using namespace std::chrono_literals;

// The operation, port and hint texts are fixed, so when two of these errors lead to different
// refusals the cause is the code or the inner error.
Error Coded(const char* code, std::optional<Error> inner = std::nullopt) {
  return usb::WrapTransportError(code, "resolve", "/dev/ttyACM0", inner.value_or(NewError("cause")), "retry");
}

protocol::DeviceHello CableHello(std::string id, std::string mode = "cable") {
  protocol::DeviceHello h;
  h.Kind = "hello";
  h.DeviceID = std::move(id);
  h.Capabilities.Transport.Active = "usb";
  h.Capabilities.Transport.Mode = std::move(mode);
  return h;
}

// The id is compared without regard to case, so the fixture's "gd-1" matches "GD-1", while the two
// transport fields must match exactly. A hello with the right id but mode "wifi" therefore fails
// here.
bool MatchesCableConfig(std::string_view id, const protocol::DeviceHello& h) {
  return EqualFold(h.DeviceID, id) && h.Capabilities.Transport.Active == "usb" && h.Capabilities.Transport.Mode == "cable";
}

// The rows with a known code get their own refusal; an unlisted code and an error with no code at
// all both end in cable_device_not_found with the long set-up hint.
TEST(CableResolutionRefusal, Table) {
  const std::string not_found_next =
      "Set up Glowdeck over WiFi and install the latest firmware \u2014 USB-C setup needs newer firmware than shipped "
      "units have. If it is already up to date, check that your cable carries data, not just power.";
  struct Case {
    Error err;
    Refusal want;
  } cases[] = {
      {Coded(errcode::kTransportForeignSerialDevice),
       {409, "foreign_serial_device", "The connected USB device is not a Glowdeck.",
        "Disconnect it and connect Glowdeck with a data-capable Cable."}},
      {Coded(errcode::kTransportCableFirmwareTooOld),
       {409, "cable_firmware_too_old", "Your Glowdeck needs a firmware update before it can use USB-C.",
        "Connect Glowdeck to WiFi, install the update, then reconnect the cable."}},
      {Coded(errcode::kTransportMultipleGlowdecks),
       {409, "multiple_cable_devices", "More than one Glowdeck is connected by Cable.",
        "Leave only the Glowdeck you want connected, then try again."}},
      {Coded("transport/serial-port-not-found"),
       {409, "cable_device_not_found", "Couldn\u2019t connect via USB-C", not_found_next}},
      {NewError("plain"), {409, "cable_device_not_found", "Couldn’t connect via USB-C", not_found_next}},
  };
  // Wrapping puts the coded error one level down, so a lookup that reads just the outermost error
  // would turn the first three rows into cable_device_not_found.
  for (const auto& c : cases) EXPECT_EQ(c.want, CableResolutionRefusal(Wrap("outer", c.err))) << c.err.Message();

  // The exact characters: U+2019 and U+2014 in UTF-8, no final full stop.
  auto r = CableResolutionRefusal(NewError("x"));
  // A hex escape runs on while hex digits follow. Here "t" and, in the next check, the space end
  // it, so the literals need no splitting; a following letter from a to f would be swallowed.
  EXPECT_EQ("Couldn\xE2\x80\x99t connect via USB-C", r.Message);
  EXPECT_NE(std::string::npos, r.NextAction.find(" \xE2\x80\x94 USB-C setup"));

  // Old firmware carries the board as a one-entry device list.
  protocol::DeviceHello legacy;
  // The padding is deliberate: the expected entry below has the board without its spaces, so the
  // value must be trimmed on the way from the inner error to the refusal.
  legacy.Board = " esp8266-smalltv-st7789 ";
  legacy.Firmware = "1.0.20";
  auto old = CableResolutionRefusal(Coded(errcode::kTransportCableFirmwareTooOld, usb::NewLegacyCableFirmwareError(legacy)));
  ASSERT_TRUE(old.Device);
  EXPECT_EQ((DeviceSearchEntry{.Target = "cable://glowdeck", .Transport = "cable", .Board = "esp8266-smalltv-st7789",
                               .Firmware = "1.0.20", .Rescue = true}),
            *old.Device);
}

// The hooks capture this, so a fixture has to stay where it was built: a copy or a move would
// leave them pointing at the old object.
struct CableFixture {
  CableFixture() {
    m.resolveCablePort = [this](const Context&, const std::string& hint, const std::string& id) -> Result<std::string> {
      calls.push_back("resolve " + hint + "|" + id);
      if (resolve_error) return Fail(*resolve_error);
      return std::string("/dev/ttyACM0");
    };
    m.readCableHello = [this](const Context&, const std::string& port) -> Result<protocol::DeviceHello> {
      calls.push_back("hello " + port);
      // A port missing from hellos behaves like a silent board, which is how the rescue tests make
      // /dev/ttyUSB1 fail to answer without further set-up.
      if (auto it = hellos.find(port); it != hellos.end()) return it->second;
      return Fail(NewError("no hello"));
    };
    // Padded and in capitals, while the board answers "gd-1": the id must be trimmed before it
    // reaches the resolver and compared without case afterwards.
    cfg.DeviceID = " GD-1 ";
  }

  DeviceManager m{httpclient::NewClient(1s)};
  runtimeconfig::Config cfg;
  std::optional<Error> resolve_error;
  std::map<std::string, protocol::DeviceHello> hellos{{"/dev/ttyACM0", CableHello("gd-1")}};
  std::vector<std::string> calls;
};

TEST(RequireCableDevice, ResolvesTheConfiguredDevice) {
  CableFixture f;
  auto got = f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg);
  ASSERT_TRUE(got);
  EXPECT_EQ("/dev/ttyACM0", got->Port);
  // The log fixes the order, port first and hello second, and shows an empty hint with the trimmed
  // id "GD-1" handed to the resolver.
  EXPECT_EQ((std::vector<std::string>{"resolve |GD-1", "hello /dev/ttyACM0"}), f.calls);
}

TEST(RequireCableDevice, Refusals) {
  {
    CableFixture f;
    // The update check has to come before any port access, since a resolve or hello could disturb
    // the cable during the update; the empty log proves that neither ran.
    f.m.firmwareUpdateActive = [] { return true; };
    auto got = f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg);
    EXPECT_EQ((Refusal{409, "firmware_update_in_progress", "Glowdeck update is still running.",
                       "Wait for the update to finish, then try again."}),
              got.error());
    EXPECT_TRUE(f.calls.empty());
  }
  {
    CableFixture f;
    // An id of nothing but spaces counts as no configured device, and the refusal comes before the
    // resolver is asked for a port.
    f.cfg.DeviceID = "  ";
    EXPECT_EQ(DeviceNotFound(), f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg).error());
    EXPECT_TRUE(f.calls.empty());
  }
  {
    CableFixture f;
    // The id is right and only the mode is wrong, so the matcher is what rejects this hello.
    // RequireCableDevice reports it as a 409 refusal, CableDevice as a plain error.
    f.hellos["/dev/ttyACM0"] = CableHello("GD-1", "wifi");
    auto got = f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg);
    EXPECT_EQ("cable_identity_unavailable", got.error().Code);
    EXPECT_EQ("The selected Cable Glowdeck did not provide its current identity.", got.error().Message);
    EXPECT_EQ(409, got.error().Status);
    auto plain = f.m.CableDevice(Context::Background(), MatchesCableConfig, f.cfg);
    EXPECT_EQ("cable device identity changed", plain.error().Message());
  }
  {
    CableFixture f;
    f.resolve_error = Coded(errcode::kTransportForeignSerialDevice);
    EXPECT_EQ("foreign_serial_device",
              f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg).error().Code);
    f.resolve_error = Coded("transport/serial-port-not-found");
    EXPECT_EQ("cable_device_not_found",
              f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg).error().Code);
    // An uncoded resolver failure becomes cable_identity_unavailable here, although
    // CableResolutionRefusal alone maps a plain error to cable_device_not_found.
    // RequireCableDevice therefore treats coded and uncoded failures differently before it picks a
    // refusal.
    f.resolve_error = NewError("uncoded");
    EXPECT_EQ("cable_identity_unavailable",
              f.m.RequireCableDevice(Context::Background(), MatchesCableConfig, f.cfg).error().Code);
  }
}

TEST(ReadCableDeviceHealth, DecodesOrWraps) {
  CableFixture f;
  std::string reply = R"({"ok":true,"wifi":{"rssi":-90,"weak":true},"render":{"lastKind":"usage"}})";
  // Captures reply by reference, so assigning new text later changes what the next read returns
  // without installing the hook again.
  f.m.readCableHealthRaw = [&](const Context&, const std::string&, const std::string&) -> Result<std::string> {
    return reply;
  };
  auto h = f.m.ReadCableDeviceHealth(Context::Background(), "/dev/ttyACM0", "GD-1");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->WiFi.Weak);  // as the device sent it
  EXPECT_EQ("usage", h->Render.LastKind);
  reply = "{bad";
  h = f.m.ReadCableDeviceHealth(Context::Background(), "/dev/ttyACM0", "GD-1");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Message().starts_with("decode Cable health: ")) << h.error().Message();
}

// Rescue probing on a steady clock the test moves.
struct RescueFixture : CableFixture {
  // CableFixture's constructor has already run, so the resolver and hello hooks are in place and
  // the hello calls made through movedRescuePort land in the same log.
  RescueFixture() {
    m.steadyNow = [this] { return steady; };
    m.listCablePorts = [this]() -> Result<std::vector<std::string>> { return ports; };
    m.movedRescuePort = [this](const std::vector<std::string>& current,
                               const std::function<Result<protocol::DeviceHello>(const std::string&)>& hello,
                               const RescueMarkerView& marker) -> std::pair<std::string, bool> {
      // A port counts as silent when its hello fails or names neither a device nor a firmware. The
      // marker's own port is skipped, as the question is where the board went.
      std::vector<std::string> silent;
      for (const auto& p : current) {
        if (p == marker.Port) continue;
        auto h = hello(p);
        // Time moves after the hello has returned, so the cost of one probe is first seen by the
        // deadline check of the next.
        steady += per_probe;
        if (!h || (h->DeviceID.empty() && h->Firmware.empty())) silent.push_back(p);
      }
      // One silent port is an answer; none or several leave it open which one holds the board, so
      // nothing is reported as found.
      if (silent.size() == 1) return {silent[0], true};
      return {"", false};
    };
    marker = {.Port = "/dev/ttyUSB0", .Board = "esp8266-smalltv-st7789", .Firmware = "1.5.0", .ChipMAC = "aa:bb",
              .Ports = std::vector<std::string>{"/dev/ttyUSB0"}};
    m.loadRescueMarker = [this](Time) { return marker_valid ? std::optional(marker) : std::nullopt; };
    m.rescueImageIntact = [this](const RescueMarkerView&) { return image_intact; };
  }

  std::chrono::steady_clock::time_point steady{};
  std::chrono::seconds per_probe{1};
  std::vector<std::string> ports{"/dev/ttyUSB0"};
  RescueMarkerView marker;
  bool marker_valid = true;
  bool image_intact = true;
};

TEST(RescueMarkerPortProbed, StillListedNeedsNoHello) {
  RescueFixture f;
  auto got = f.m.RescueMarkerPortProbed(Context::Background(), f.marker);
  EXPECT_TRUE(got.Found);
  EXPECT_FALSE(got.Moved);
  EXPECT_EQ("/dev/ttyUSB0", got.Port);
  EXPECT_TRUE(f.calls.empty());
}

TEST(RescueMarkerPortProbed, MovedPortAndTheDeadline) {
  RescueFixture f;
  // /dev/ttyACM0 answers from the fixture's hellos and /dev/ttyUSB1 does not, which leaves exactly
  // one silent port for the marker to have moved to.
  f.ports = {"/dev/ttyACM0", "/dev/ttyUSB1"};  // the marker's port is gone; ttyUSB1 is silent
  auto got = f.m.RescueMarkerPortProbed(Context::Background(), f.marker);
  EXPECT_TRUE(got.Found);
  EXPECT_TRUE(got.Moved);
  EXPECT_EQ("/dev/ttyUSB1", got.Port);

  // The first probe eats the 50 s: the silent port is never touched and
  // the answer is discarded.
  f.calls.clear();
  f.per_probe = 50s;
  got = f.m.RescueMarkerPortProbed(Context::Background(), f.marker);
  EXPECT_FALSE(got.Found);
  // The ttyACM0 hello starts at zero and moves the clock to 50 s, so the ttyUSB1 hello would start
  // too late and must not appear in the log.
  EXPECT_EQ(std::vector<std::string>{"hello /dev/ttyACM0"}, f.calls);

  // A running firmware update: nothing is probed.
  f.calls.clear();
  f.m.firmwareUpdateActive = [] { return true; };
  EXPECT_FALSE(f.m.RescueMarkerPortProbed(Context::Background(), f.marker).Found);
  EXPECT_TRUE(f.calls.empty());
}

// Starts from a case that yields an entry, then breaks one condition at a time and restores it
// before the next, so each refusal has a single cause.
TEST(HalfWrittenRescueEntry, OnlyForAnIntactImageOfASilentBoard) {
  RescueFixture f;
  auto entry = f.m.HalfWrittenRescueEntry(Context::Background(), {});
  ASSERT_TRUE(entry);
  EXPECT_EQ(CableRescueEntry("esp8266-smalltv-st7789", "1.5.0"), *entry);

  // The list holds devices that did answer. Its port is matched to the marker's after trimming and
  // without case, so " /DEV/TTYUSB0 " rules out /dev/ttyUSB0.
  EXPECT_FALSE(f.m.HalfWrittenRescueEntry(Context::Background(), {{.Port = " /DEV/TTYUSB0 "}}));  // that board answered
  f.image_intact = false;
  EXPECT_FALSE(f.m.HalfWrittenRescueEntry(Context::Background(), {}));
  f.image_intact = true;
  // A chip MAC of only spaces counts as missing, even with a valid marker and an intact image.
  f.marker.ChipMAC = " ";
  EXPECT_FALSE(f.m.HalfWrittenRescueEntry(Context::Background(), {}));
  f.marker.ChipMAC = "aa";
  f.marker_valid = false;
  EXPECT_FALSE(f.m.HalfWrittenRescueEntry(Context::Background(), {}));
}

}  // namespace
}  // namespace glowdeck::devicemgmt
