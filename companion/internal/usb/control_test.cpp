// Control requests against the simulated Glowdeck on a pseudo-terminal pair:
// the exact lines on the wire, the replies accepted, refusals with their
// codes, replies that do not fit, silence, and what the sender holds after.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "errcode/errcode.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "usb/control.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;
using sim::RequestScript;
using Action = sim::RequestScript::Action;

// Each test drives one sender against its own simulated device: a script decides how the device
// answers an op, the sender makes the request, and the test then checks the lines received, the
// returned error, or the port and hello the sender still holds. Google Test builds a new fixture
// for each test, so none of this carries over between tests. Within a test, a script can answer
// more than one request, so the loops call ClearScripts before the next case.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here returns from SetUp with device_ still null; Google Test then skips the
    // test body, so no test dereferences it.
    auto s = sim::CableSim::Start();
    ASSERT_TRUE(s) << s.error().Message();
    device_ = std::move(*s);
    requests_ = sim::CableRequests::Install(*device_);
    // For tests with scripted or normal answers the two seconds are only an upper bound, since a
    // wait ends with the reply. Tests about silence create their own sender through Window.
    sender_ = Window(2s);
  }

  // Replies are waited for within the hello window.
  std::unique_ptr<Sender> Window(Duration window) {
    return NewSenderWithConfig(nullptr, nullptr, 0ns, window, 0ns, -1ns);
  }

  const std::string& path() const { return device_->path(); }
  // Reading this right after a successful call is free of races: the reply has come back, so the
  // device must already have taken in the request line. It gives an empty string when nothing has
  // arrived.
  std::string LastLine() const {
    auto lines = device_->ReceivedLines();
    return lines.empty() ? "" : lines.back();
  }
  void Script(const std::string& op, RequestScript s) { requests_->AddScript(op, std::move(s)); }
  // Has the simulator compose the refusal from a code and a message. Use Reply instead when the
  // exact bytes of the error line matter, such as blanks around the code or a foreign device id.
  void Refuse(const std::string& op, const std::string& code, const std::string& message) {
    Script(op, {.action = Action::kRefuse, .code = code, .message = message});
  }
  // Takes complete lines, so a test can send malformed records, several lines for one request, or
  // a reply that contradicts the request.
  void Reply(const std::string& op, std::vector<std::string> lines) {
    Script(op, {.action = Action::kReply, .lines = std::move(lines)});
  }

  // Members are destroyed in reverse order, so sender_ goes first, while the device at the other
  // end of its port still exists. Keep sender_ declared last.
  std::unique_ptr<sim::CableSim> device_;
  std::shared_ptr<sim::CableRequests> requests_;
  std::unique_ptr<Sender> sender_;
};

// The id the simulator answers with when nothing is scripted, so requests carrying it pass the
// identity checks.
const char kId[] = "gd-sim-0001";

// Runs the requests in a row on one sender. Apart from the final mode switch, the simulator's own
// unscripted answers are used, so this covers the request lines and the reply readers together.
TEST_F(ControlTest, EveryRequestWritesItsLineAndReadsItsReply) {
  ASSERT_TRUE(sender_->ConfirmConnectionMode(Context::Background(), path(), kId));
  EXPECT_EQ(R"({"kind":"request","op":"confirm-connection-mode","deviceId":"gd-sim-0001"})", LastLine());

  // The blanks around the id are trimmed before the line is built, as the wire text below shows.
  auto token = sender_->PairDevice(Context::Background(), path(), "  gd-sim-0001 ");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(requests_->token(), *token);
  EXPECT_EQ(R"({"kind":"request","op":"pair","deviceId":"gd-sim-0001"})", LastLine());

  auto settings = sender_->ReadSettings(Context::Background(), path(), kId);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(80, settings->Display.BrightnessPercent);
  ASSERT_TRUE(settings->Standby);
  EXPECT_EQ(30, settings->Standby->TimeoutMinutes);
  EXPECT_EQ(R"({"kind":"request","op":"settings","deviceId":"gd-sim-0001"})", LastLine());

  // Reading and writing share the op "settings"; only the presence of the "settings" member marks
  // a write. An empty patch must therefore still send {} rather than leave the member out.
  settings = sender_->WriteSettings(Context::Background(), path(), kId, {});
  ASSERT_TRUE(settings);
  EXPECT_EQ(R"({"kind":"request","op":"settings","deviceId":"gd-sim-0001","settings":{}})", LastLine());
  protocol::DeviceSettingsPatch patch;
  patch.BrightnessPercent = 0;  // a present zero is sent
  settings = sender_->WriteSettings(Context::Background(), path(), kId, patch);
  ASSERT_TRUE(settings);
  // The write returns the settings from the device's reply, so the zero here has made the round
  // trip.
  EXPECT_EQ(0, settings->Display.BrightnessPercent);
  EXPECT_EQ(R"({"kind":"request","op":"settings","deviceId":"gd-sim-0001","settings":{"brightnessPercent":0}})",
            LastLine());

  auto health = sender_->ReadHealth(Context::Background(), path(), kId);
  ASSERT_TRUE(health) << health.error().Message();
  // Health comes back as the JSON text of the member, not as a parsed structure.
  EXPECT_EQ(R"({"uptimeMs":123456,"heapFree":21000,"framesDrawn":0})", *health);
  EXPECT_EQ(R"({"kind":"request","op":"health","deviceId":"gd-sim-0001"})", LastLine());

  auto networks = sender_->ScanWiFi(Context::Background(), path(), kId);
  ASSERT_TRUE(networks) << networks.error().Message();
  EXPECT_EQ((std::vector<protocol::WiFiNetwork>{{"Studio", -48, true}, {"Guest", -71, false}}), *networks);
  EXPECT_EQ(R"({"kind":"request","op":"scan-wifi","deviceId":"gd-sim-0001"})", LastLine());

  // Texts go out as given, with the encoder's escapes for < > &.
  ASSERT_TRUE(sender_->ConfigureWiFi(Context::Background(), path(), kId, " Cafe <5G> & co", "p\"w\\d"));
  EXPECT_EQ(R"({"kind":"request","op":"configure-wifi","deviceId":"gd-sim-0001",)"
            R"("ssid":" Cafe \u003c5G\u003e \u0026 co","password":"p\"w\\d"})",
            LastLine());
  // The device decodes the escapes back to the text given by the caller, leading blank included.
  EXPECT_EQ(" Cafe <5G> & co", requests_->WiFiSSID());

  ASSERT_TRUE(sender_->FactoryReset(Context::Background(), path(), kId));
  EXPECT_EQ(R"({"kind":"request","op":"factory-reset","deviceId":"gd-sim-0001"})", LastLine());
  EXPECT_EQ(1u, requests_->factory_resets());

  // Mode trimmed and lower-cased; the reply's mode and status in any case.
  Reply("set-connection-mode",
        {R"({"kind":"connection-mode","status":"Switching","deviceId":"GD-SIM-0001","mode":"WIFI"})"});
  // The scripted reply names GD-SIM-0001 while the request names gd-sim-0001, so success here also
  // shows that device ids are compared without regard to case.
  ASSERT_TRUE(sender_->SetConnectionMode(Context::Background(), path(), " gd-sim-0001 ", " WiFi "));
  EXPECT_EQ(R"({"kind":"request","op":"set-connection-mode","deviceId":"gd-sim-0001","mode":"wifi"})", LastLine());
  // Nothing but the request lines went out, each on one line, no CR.
  EXPECT_EQ(std::string::npos, device_->ReceivedBytes().find('\r'));
}

// An error line ends the wait of each op listed here, and the error text starts with that op's own
// wording and the port path. Pairing and factory reset report a fixed sentence without the
// device's code and message; the others append both.
TEST_F(ControlTest, RefusalsEndTheWaitWithTheirCodeAndMessage) {
  struct Case {
    const char* op;
    std::function<Status(Sender&, const std::string&)> call;
    // A format string: {} stands for the pseudo-terminal path, which is known only at run time.
    // That is also why the check below needs fmt::runtime.
    std::string want;  // after "<path>"
  };
  // Reduces a Result of any value type to a Status with the same error, so that all calls fit the
  // one function type in Case.
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // WiFi configuration reports its refusal in the words of a connection mode switch; only the
  // "configure WiFi on" prefix tells the two apart.
  const Case cases[] = {
      {"confirm-connection-mode",
       [](Sender& s, const std::string& p) { return s.ConfirmConnectionMode(Context::Background(), p, kId); },
       "confirm connection mode on {}: device rejected confirmation: busy-code: try later"},
      {"set-connection-mode",
       [](Sender& s, const std::string& p) { return s.SetConnectionMode(Context::Background(), p, kId, "wifi"); },
       "set connection mode on {}: device rejected connection mode switch: busy-code: try later"},
      {"configure-wifi",
       [](Sender& s, const std::string& p) { return s.ConfigureWiFi(Context::Background(), p, kId, "Studio", "pw"); },
       "configure WiFi on {}: device rejected connection mode switch: busy-code: try later"},
      {"pair", [&](Sender& s, const std::string& p) { return status(s.PairDevice(Context::Background(), p, kId)); },
       "pair Glowdeck on {}: device rejected Cable pairing"},
      {"factory-reset", [](Sender& s, const std::string& p) { return s.FactoryReset(Context::Background(), p, kId); },
       "erase Glowdeck on {}: device rejected the factory reset"},
      {"settings",
       [&](Sender& s, const std::string& p) { return status(s.ReadSettings(Context::Background(), p, kId)); },
       "settings on {}: device rejected settings request: busy-code: try later"},
      {"health", [&](Sender& s, const std::string& p) { return status(s.ReadHealth(Context::Background(), p, kId)); },
       "health on {}: device rejected health request: busy-code: try later"},
      {"scan-wifi", [&](Sender& s, const std::string& p) { return status(s.ScanWiFi(Context::Background(), p, kId)); },
       "scan WiFi on {}: device rejected WiFi scan: busy-code: try later"},
  };
  for (const Case& c : cases) {
    // Blanks around code and message are trimmed; an error line naming
    // another device still ends the wait.
    Reply(c.op, {R"({"kind":"error","deviceId":"someone-else","code":" busy-code ","message":"try later "})"});
    auto st = c.call(*sender_, path());
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(fmt::format(fmt::runtime(c.want), path()), st.error().Message()) << c.op;
    // "busy-code" is not the rejection code of either link-changing request, so the error must not
    // claim that the link is unchanged. A caller acting on that claim would restore a
    // configuration the device may already have left.
    EXPECT_FALSE(Is(st.error(), ErrConnectionChangeRejected())) << c.op;
    // A refusal by the device carries no error code of its own, unlike port failures, which carry
    // one such as "transport/serial-open".
    EXPECT_EQ("", errcode::Of(st.error())) << c.op;
    EXPECT_EQ(path(), sender_->OpenPath()) << c.op << ": a refusal leaves the port open";
    requests_->ClearScripts();
  }
}

// Callers may undo their configuration only if the error wraps ErrConnectionChangeRejected. The
// test pins down when it does: the exact code belonging to that request, an unsupported mode, or a
// port that never opened.
TEST_F(ControlTest, OnlyTheRequestsOwnRejectionCodeMeansNothingChanged) {
  struct Case {
    const char* op;
    const char* code;
    // Whether the returned error must wrap ErrConnectionChangeRejected.
    bool rejected;
  };
  const Case cases[] = {
      {"set-connection-mode", "connection-mode-rejected", true},
      {"set-connection-mode", " connection-mode-rejected", false},  // compared untrimmed
      {"set-connection-mode", "wifi-configuration-rejected", false},
      {"configure-wifi", "wifi-configuration-rejected", true},
      {"configure-wifi", "connection-mode-rejected", false},
  };
  for (const Case& c : cases) {
    // The codes are crossed on purpose: each request must ignore the other's rejection code, even
    // though both report refusals in the same words.
    Refuse(c.op, c.code, "not now");
    Status st = std::string(c.op) == "configure-wifi"
                    ? sender_->ConfigureWiFi(Context::Background(), path(), kId, "Studio", "pw")
                    : sender_->SetConnectionMode(Context::Background(), path(), kId, "cable");
    ASSERT_FALSE(st);
    EXPECT_EQ(c.rejected, Is(st.error(), ErrConnectionChangeRejected())) << c.op << " " << c.code;
    // The message shows the code trimmed although the comparison uses it untrimmed. "
    // connection-mode-rejected" therefore reads like the real code in the text, yet does not count
    // as a rejection.
    std::string detail = fmt::format("device rejected connection mode switch: {}: not now", TrimSpace(c.code));
    std::string wrap = std::string(c.op) == "configure-wifi" ? "configure WiFi on " : "set connection mode on ";
    // The sentinel's text sits between the path prefix and the detail, giving "set connection mode
    // on <path>: connection change was not accepted: device rejected ...". Without a matching code
    // the middle part is absent.
    EXPECT_EQ(wrap + path() + ": " + (c.rejected ? "connection change was not accepted: " : "") + detail,
              st.error().Message());
    requests_->ClearScripts();
  }

  // Refused before the port is touched.
  auto other = Window(1s);
  auto st = other->SetConnectionMode(Context::Background(), path(), kId, "usb");
  ASSERT_FALSE(st);
  // This text has no "set connection mode on <path>" prefix, unlike failures that occur once the
  // port is in use.
  EXPECT_EQ(R"(connection change was not accepted: unsupported connection mode "usb")", st.error().Message());
  EXPECT_TRUE(Is(st.error(), ErrConnectionChangeRejected()));
  EXPECT_EQ("", other->OpenPath());

  // A port that does not open: the device cannot have changed.
  for (bool wifi : {false, true}) {
    st = wifi ? other->ConfigureWiFi(Context::Background(), "/dev/glowdeck-missing", kId, "Studio", "pw")
              : other->SetConnectionMode(Context::Background(), "/dev/glowdeck-missing", kId, "wifi");
    ASSERT_FALSE(st);
    // Both facts must survive in one error: the sentinel that permits a rollback and the code that
    // names the failed open.
    EXPECT_TRUE(Is(st.error(), ErrConnectionChangeRejected()));
    EXPECT_EQ("transport/serial-open", errcode::Of(st.error()));
  }
  auto token = other->PairDevice(Context::Background(), "/dev/glowdeck-missing", kId);
  ASSERT_FALSE(token);
  // Pairing does not change the link, so even a failed open does not bring in the sentinel.
  EXPECT_FALSE(Is(token.error(), ErrConnectionChangeRejected()));
  EXPECT_EQ("transport/serial-open", errcode::Of(token.error()));
}

// A decodable reply of the awaited kind ends the wait even when its content is wrong. The error
// texts here differ from the "did not acknowledge" ones that silence produces, which shows the
// line was judged rather than skipped.
TEST_F(ControlTest, RepliesThatDoNotFitFailAtOnce) {
  auto confirm = [&] { return sender_->ConfirmConnectionMode(Context::Background(), path(), kId); };
  auto pair = [&] {
    auto t = sender_->PairDevice(Context::Background(), path(), kId);
    // A default Status is success, so the value is dropped and only the error is kept.
    return t ? Status() : Fail(t.error());
  };
  auto health = [&] {
    auto h = sender_->ReadHealth(Context::Background(), path(), kId);
    return h ? Status() : Fail(h.error());
  };
  struct Case {
    const char* op;
    std::string reply;
    std::function<Status()> call;
    std::string want;  // after "<wrap> on <path>: "
  };
  // Left open after the device id so that each case can append its own mode and status and close
  // the object.
  const std::string mode = R"({"kind":"connection-mode","deviceId":"gd-sim-0001",)";
  // Ends right before the token value. The first two tokens miss the length limits by one, with 15
  // characters against a minimum of 16 and 65 against a maximum of 64. The other bad tokens have a
  // permitted length and fail only on a character outside the allowed set.
  const std::string pairing = R"({"kind":"pairing","status":"paired","deviceId":"gd-sim-0001","token":)";
  const Case cases[] = {
      {"confirm-connection-mode", mode + R"("mode":"wifi","status":"confirmed"})", confirm,
       "device acknowledged a different identity or mode"},
      {"confirm-connection-mode",
       R"({"kind":"connection-mode","deviceId":"gd-other","mode":"cable","status":"stable"})", confirm,
       "device acknowledged a different identity or mode"},
      {"confirm-connection-mode", mode + R"("mode":"cable","status":" pending"})", confirm,
       R"(device returned unexpected confirmation status " pending")"},
      {"set-connection-mode", mode + R"("mode":"cable","status":"switching"})",
       [&] { return sender_->SetConnectionMode(Context::Background(), path(), kId, "wifi"); },
       "device acknowledged a different identity, mode, or status"},
      {"pair", pairing + R"("abcdefghij12345"})", pair, "cable pairing response included an invalid token"},
      {"pair", pairing + "\"" + std::string(65, 'a') + "\"}", pair, "cable pairing response included an invalid token"},
      {"pair", pairing + R"("abcdefgh.12345678"})", pair, "cable pairing response included an invalid token"},
      {"pair", pairing + R"("abcdefgh 12345678"})", pair, "cable pairing response included an invalid token"},
      // It goes into request heads later: a line break would split one.
      {"pair", pairing + R"("abcdefgh\r\nX-Evil: 12345678"})", pair,
       "cable pairing response included an invalid token"},
      {"pair", R"({"kind":"pairing","status":"pending","deviceId":"gd-sim-0001","token":"abcdefgh12345678"})", pair,
       "device acknowledged Cable pairing for a different identity or status"},
      {"factory-reset", R"({"kind":"factory-reset","status":"failed","deviceId":"gd-sim-0001"})",
       [&] { return sender_->FactoryReset(Context::Background(), path(), kId); },
       "device could not erase all saved data"},
      {"factory-reset", R"({"kind":"factory-reset","status":"done","deviceId":"gd-other"})",
       [&] { return sender_->FactoryReset(Context::Background(), path(), kId); },
       "device acknowledged the factory reset for a different identity"},
      {"health", R"({"kind":"health","deviceId":"gd-sim-0001"})", health, "device returned empty health"},
      {"health", R"({"kind":"health","deviceId":"gd-other","health":{}})", health,
       "device returned health for a different identity"},
      {"settings", R"({"kind":"settings","deviceId":"gd-other","settings":{}})",
       [&] {
         auto s = sender_->ReadSettings(Context::Background(), path(), kId);
         return s ? Status() : Fail(s.error());
       },
       "device returned settings for a different identity"},
      {"scan-wifi", R"({"kind":"wifi-networks","deviceId":"gd-other","networks":[]})",
       [&] {
         auto n = sender_->ScanWiFi(Context::Background(), path(), kId);
         return n ? Status() : Fail(n.error());
       },
       "device returned WiFi networks for a different identity"},
  };
  for (const Case& c : cases) {
    Reply(c.op, {c.reply});
    auto st = c.call();
    ASSERT_FALSE(st) << c.reply;
    std::string text = st.error().Message();
    // Cuts off the prefix, whose wording differs by request. For "pair Glowdeck on /dev/pts/3:
    // cable ..." find gives 17, the path has 10 characters and the colon with its blank 2, so the
    // compared text starts at 29.
    EXPECT_EQ(c.want, text.substr(text.find(path() + ": ") + path().size() + 2)) << c.reply;
    requests_->ClearScripts();
  }
}

// The counterpart to the replies that fail at once: lines that are not the awaited reply must
// leave the wait running until the right one arrives.
TEST_F(ControlTest, AcceptedRepliesAmongNoise) {
  // Log lines, hellos, other kinds, undecodable records and a reply with text
  // in front of it on the same line are all skipped.
  const std::string token16 = "abcdefgh-_345678", token64(64, 'Z');
  // The two tokens sit exactly on the length limits, 16 and 64, and the shorter one also contains
  // "-" and "_".
  for (const std::string& token : {token16, token64}) {
    // Six lines answer one request and only the last may count. The log line carries an invalid
    // token, so reading JSON from the middle of a line would fail the pairing. The record with
    // status 7 is of the right kind but cannot be decoded, so it is skipped. The last line shows
    // that member names match in any case and that blanks around the token are trimmed.
    Reply("pair", {"boot: wifi idle", R"({"kind":"hello","board":"esp32-lilygo-t-display-s3"})",
                   R"(log {"kind":"pairing","status":"paired","deviceId":"gd-sim-0001","token":"wrong.token"})",
                   R"({"kind":"pairing","status":7})", R"({"kind":"settings","deviceId":"gd-sim-0001"})",
                   R"({"KIND":"pairing","Status":"PAIRED","deviceid":"gd-sim-0001","token":"  )" + token + R"(  "})"});
    auto got = sender_->PairDevice(Context::Background(), path(), kId);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(token, *got);
    requests_->ClearScripts();
  }

  // "confirmed" and "stable" in any case; the held hello forgets a pending
  // switch to the Cable so a later resolution does not confirm it again.
  auto hello = device_->state()->HelloJson();
  hello["capabilities"]["transport"]["transitionPending"] = true;
  hello["capabilities"]["transport"]["transitionFrom"] = "wifi";
  hello["capabilities"]["transport"]["transitionTo"] = "cable";
  // Must be set before ReadHello, which is what brings the pending switch into the sender's held
  // hello.
  device_->state()->set_hello_override(hello.dump());
  ASSERT_TRUE(sender_->ReadHello(path()));
  // Makes sure there is a pending switch to clear; otherwise the checks after the loop would pass
  // without proving anything.
  ASSERT_TRUE(sender_->CurrentHello().first.Capabilities.Transport.TransitionPending);
  // The first confirmation already clears the held transition, so the second pass also shows that
  // confirming works with nothing pending.
  for (const char* status : {"STABLE", "Confirmed"}) {
    Reply("confirm-connection-mode",
          {std::string(R"({"kind":"connection-mode","deviceId":"gd-sim-0001","mode":"Cable","status":")") + status +
           "\"}"});
    ASSERT_TRUE(sender_->ConfirmConnectionMode(Context::Background(), path(), kId)) << status;
    requests_->ClearScripts();
  }
  auto [held, seen] = sender_->CurrentHello();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(held.Capabilities.Transport.TransitionPending);
  EXPECT_EQ("", held.Capabilities.Transport.TransitionFrom);
  EXPECT_EQ("", held.Capabilities.Transport.TransitionTo);
  // Confirming edits only the transition fields. The rest of the held hello stays, unlike after
  // WiFi configuration or a factory reset, which drop it entirely.
  EXPECT_EQ("gd-sim-0001", held.DeviceID);

  // An empty network list is a valid answer; a health object passes through.
  requests_->set_networks(nlohmann::ordered_json::array());
  auto networks = sender_->ScanWiFi(Context::Background(), path(), kId);
  ASSERT_TRUE(networks);
  EXPECT_TRUE(networks->empty());
  Reply("health", {R"({"kind":"health","deviceId":"gd-sim-0001","health":{}})"});
  auto health = sender_->ReadHealth(Context::Background(), path(), kId);
  ASSERT_TRUE(health);
  // An empty object is a health report; only an absent or null member counts as empty health.
  EXPECT_EQ("{}", *health);
}

// Health is the device's own bytes: spacing, escapes, member order and numbers
// beyond 64 bits come back exactly as sent.
TEST_F(ControlTest, HealthIsTheDevicesBytesAsSent) {
  // Parsing and writing this again would change it: the 25-digit number exceeds 64 bits, 1.50
  // would become 1.5, and the escaped slash would lose its backslash. Equality therefore holds
  // only if the text is cut out of the reply unchanged.
  const std::string health =
      R"({ "uptimeMs" : 1234567890123456789012345, "note":"caf\u00e9 \/ \"x\"",)"
      R"(  "zeta":[ 1.50 , -0.0e0 ],"alpha" :{ } })";
  Reply("health", {R"({"kind":"health","deviceId":"gd-sim-0001","health":)" + health + "}"});
  auto got = sender_->ReadHealth(Context::Background(), path(), kId);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(health, *got);

  requests_->ClearScripts();
  // A null member gives the same error as a reply without the member.
  Reply("health", {R"({"kind":"health","deviceId":"gd-sim-0001","health":null})"});
  got = sender_->ReadHealth(Context::Background(), path(), kId);
  ASSERT_FALSE(got);
  EXPECT_EQ("health on " + path() + ": device returned empty health", got.error().Message());
}

// Checks what later requests can rely on: whether the port is still open and whether the hello is
// still held after each sort of request.
TEST_F(ControlTest, AfterEffectsOnTheSender) {
  // Switching the link closes the port: the device is changing it.
  ASSERT_TRUE(sender_->SetConnectionMode(Context::Background(), path(), kId, "wifi"));
  EXPECT_EQ("", sender_->OpenPath());
  // Shows that the simulator really changed its mode, so the closed port follows an actual switch.
  EXPECT_EQ("wifi", device_->state()->identity().connection_mode);

  // WiFi configuration and factory reset drop the held hello, port open.
  for (int i = 0; i < 2; ++i) {
    // Each pass needs a newly read hello, since the request in the pass before dropped it. On the
    // first pass this also reopens the port that the mode switch closed.
    ASSERT_TRUE(sender_->ReadHello(path()));
    // Without a held hello at this point, its absence after the request would prove nothing.
    ASSERT_TRUE(sender_->CurrentHello().second);
    if (i == 0) {
      ASSERT_TRUE(sender_->ConfigureWiFi(Context::Background(), path(), kId, "Studio", "pw"));
    } else {
      // The simulator erases successfully by default, so the failure has to be scripted.
      Reply("factory-reset", {R"({"kind":"factory-reset","status":"failed","deviceId":"gd-sim-0001"})"});
      ASSERT_FALSE(sender_->FactoryReset(Context::Background(), path(), kId));  // even when it failed
    }
    EXPECT_FALSE(sender_->CurrentHello().second) << i;
    EXPECT_EQ(path(), sender_->OpenPath()) << i;
  }

  // Reads change nothing.
  ASSERT_TRUE(sender_->ReadHello(path()));
  ASSERT_TRUE(sender_->ReadSettings(Context::Background(), path(), kId));
  ASSERT_TRUE(sender_->ReadHealth(Context::Background(), path(), kId));
  EXPECT_TRUE(sender_->CurrentHello().second);

  // Arguments checked before any port is touched.
  auto fresh = Window(1s);
  // An id of blanks only is empty after trimming and is refused like an empty one.
  auto token = fresh->PairDevice(Context::Background(), path(), "  ");
  ASSERT_FALSE(token);
  EXPECT_EQ("cable pairing deviceId is required", token.error().Message());
  auto st = fresh->FactoryReset(Context::Background(), path(), "");
  ASSERT_FALSE(st);
  EXPECT_EQ("factory reset deviceId is required", st.error().Message());
  EXPECT_EQ("", fresh->OpenPath());
}

// Silence is reported only when the window has passed, so each request here takes its full length;
// the short window keeps the test quick.
TEST_F(ControlTest, SilentDeviceIsNotAcknowledgedWithinTheWindow) {
  auto sender = Window(400ms);
  Script("confirm-connection-mode", {.action = Action::kSilent});
  auto st = sender->ConfirmConnectionMode(Context::Background(), path(), kId);
  ASSERT_FALSE(st);
  EXPECT_EQ("confirm connection mode on " + path() + ": device did not acknowledge Cable mode confirmation",
            st.error().Message());

  Script("set-connection-mode", {.action = Action::kSilent});
  // The mode is given as "Cable" but appears as "cable" in the error, because the text uses the
  // normalized form.
  st = sender->SetConnectionMode(Context::Background(), path(), kId, "Cable");
  ASSERT_FALSE(st);
  EXPECT_EQ("set connection mode on " + path() + ": device did not acknowledge cable mode switch",
            st.error().Message());
  EXPECT_FALSE(Is(st.error(), ErrConnectionChangeRejected())) << "the device may have acted";
  // Only an acknowledged switch closes the port; after silence it stays open for another request.
  EXPECT_EQ(path(), sender->OpenPath());
}

// A silent device holds the reply wait until the caller's context ends,
// not for the whole window; a context already ended writes nothing.
TEST_F(ControlTest, ContextEndsTheWaitForASilentDevice) {
  struct Case {
    const char* op;
    std::function<Status(Sender&, const Context&)> call;
    // Ended before the request: the device has certainly not changed.
    bool unchanged_before = false;
  };
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  const Case cases[] = {
      {"pair", [&](Sender& s, const Context& ctx) { return status(s.PairDevice(ctx, path(), kId)); }},
      {"settings", [&](Sender& s, const Context& ctx) { return status(s.ReadSettings(ctx, path(), kId)); }},
      {"settings", [&](Sender& s, const Context& ctx) { return status(s.WriteSettings(ctx, path(), kId, {})); }},
      {"health", [&](Sender& s, const Context& ctx) { return status(s.ReadHealth(ctx, path(), kId)); }},
      {"scan-wifi", [&](Sender& s, const Context& ctx) { return status(s.ScanWiFi(ctx, path(), kId)); }},
      {"factory-reset", [&](Sender& s, const Context& ctx) { return s.FactoryReset(ctx, path(), kId); }},
      {"confirm-connection-mode",
       [&](Sender& s, const Context& ctx) { return s.ConfirmConnectionMode(ctx, path(), kId); }},
      // Last: the device then leaves the cable mode.
      {"set-connection-mode",
       [&](Sender& s, const Context& ctx) { return s.SetConnectionMode(ctx, path(), kId, "wifi"); }, true},
      {"configure-wifi",
       [&](Sender& s, const Context& ctx) { return s.ConfigureWiFi(ctx, path(), kId, "Studio", "pw"); }, true},
  };
  // Far longer than any bound of this test.
  auto sender = Window(600s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    requests_->ClearScripts();
    Script(c.op, {.action = Action::kSilent});
    // Counts are taken relative to this value because "settings" appears twice. The read case
    // leaves two requests behind, one silent and one answered, so the write case starts at 2 and
    // waits for a third.
    const size_t before = requests_->Requests(c.op).size();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The call blocks until the context ends, so it needs its own thread while this one cancels.
    // The init-capture gives the lambda its own Context, taken from the structured binding.
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return c.call(*sender, ctx); });
    // Cancelling only after the line has reached the device ensures that the reply wait is what
    // gets interrupted. An earlier cancel would test the other path, where nothing is written.
    const bool arrived = requests_->WaitForRequests(c.op, before + 1, 60s);
    cancel();
    // Bounded only so that a fault fails rather than hangs; a gone port
    // ends a wait that the cancellation did not.
    const bool ended = call.wait_for(30s) == std::future_status::ready;
    if (!ended) device_->Disconnect();
    // Collected before the assertions, because a failing ASSERT returns from the test and the
    // thread still uses references to local variables.
    auto st = call.get();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ContextCanceled())) << st.error().Message();
    EXPECT_FALSE(Is(st.error(), ErrConnectionChangeRejected())) << "the device may have acted";
    EXPECT_EQ(path(), sender->OpenPath()) << "the port stays open for the next request";

    // Ended before the exchange: nothing goes to the device (lines arrive
    // in order, so once the answered request is in, so would that be).
    const size_t sent = requests_->Requests(c.op).size();
    st = c.call(*sender, ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ContextCanceled())) << st.error().Message();
    // The same cancelled context now leads to the opposite claim for the two link-changing
    // requests: before the write the device cannot have changed, after it the device may have.
    EXPECT_EQ(c.unchanged_before, Is(st.error(), ErrConnectionChangeRejected()));
    requests_->ClearScripts();
    ASSERT_TRUE(c.call(*sender, Context::Background()));
    // The answered request must be the only new one. For pairing the silent call makes the count
    // 1, the cancelled call adds nothing, and the answered call makes it 2.
    EXPECT_EQ(sent + 1, requests_->Requests(c.op).size());
  }
}

// With a 3 s window the request goes out at 0 s and again at 2 s; a third would be due at 4 s,
// after the end, so exactly two arrive.
TEST_F(ControlTest, HealthIsAskedAgainUntilTheWindowEnds) {
  // The request is written again every retry step (2 s) for the window.
  auto sender = Window(3s);
  Script("health", {.action = Action::kSilent});
  auto health = sender->ReadHealth(Context::Background(), path(), kId);
  ASSERT_FALSE(health);
  EXPECT_EQ("health on " + path() + ": device did not acknowledge health request", health.error().Message());
  EXPECT_TRUE(Is(health.error(), ErrHealthNotAcknowledged()));
  EXPECT_EQ(2u, requests_->Requests("health").size());

  // A device that answers the second request is heard.
  requests_->ClearScripts();
  // Only the first request is ignored. The repeat at about 2 s is answered by the simulator as
  // usual, still inside the window.
  Script("health", {.action = Action::kSilent, .times = 1});
  health = sender->ReadHealth(Context::Background(), path(), kId);
  ASSERT_TRUE(health) << health.error().Message();
  // ClearScripts removes scripts but not the record of requests, so the two from the first half
  // are still counted: 2 + 2 = 4.
  EXPECT_EQ(4u, requests_->Requests("health").size());
}

TEST_F(ControlTest, FailedWriteClosesThePortAndTheNextRequestReopens) {
  // Opens the port while the device is still there, so that the next failure happens while writing
  // and not while opening.
  ASSERT_TRUE(sender_->ReadSettings(Context::Background(), path(), kId));
  device_->Disconnect();
  auto token = sender_->PairDevice(Context::Background(), path(), kId);
  ASSERT_FALSE(token);
  EXPECT_EQ("transport/serial-write", errcode::Of(token.error()));
  // Finds the typed error beneath the path wrapping; its op names the request whose write failed.
  const auto* te = As<TransportError>(token.error());
  ASSERT_NE(nullptr, te);
  EXPECT_EQ("pair", te->op());
  EXPECT_EQ("Keep the selected Glowdeck connected by Cable and try again.", errcode::Recovery(token.error()));
  EXPECT_EQ("", sender_->OpenPath());

  // Each request reopens; the port is gone, so the open fails now.
  auto st = sender_->ConfirmConnectionMode(Context::Background(), path(), kId);
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-open", errcode::Of(st.error()));
}

// Uses no fixture because each case disconnects its device for good and needs another one. The
// recovery text depends on the request, so each op is checked against its own sentence.
TEST(ControlWriteFailure, RecoveryTextsNameTheRequest) {
  struct Case {
    const char* op;
    std::function<Status(Sender&, const std::string&)> call;
    const char* recovery;
  };
  const Case cases[] = {
      {"confirm-connection-mode",
       [](Sender& s, const std::string& p) { return s.ConfirmConnectionMode(Context::Background(), p, kId); },
       "Keep the expected Glowdeck connected by Cable and retry before rollback."},
      {"set-connection-mode",
       [](Sender& s, const std::string& p) { return s.SetConnectionMode(Context::Background(), p, kId, "cable"); },
       "Keep the selected Glowdeck connected by Cable and retry."},
      {"factory-reset", [](Sender& s, const std::string& p) { return s.FactoryReset(Context::Background(), p, kId); },
       "Keep the selected Glowdeck connected by Cable and try again."},
      {"health",
       [](Sender& s, const std::string& p) {
         auto h = s.ReadHealth(Context::Background(), p, kId);
         return h ? Status() : Fail(h.error());
       },
       "Keep the selected Glowdeck connected by Cable and retry."},
  };
  for (const Case& c : cases) {
    auto device = sim::CableSim::Start();
    ASSERT_TRUE(device);
    auto sender = NewSenderWithConfig(nullptr, nullptr, 0ns, 1s, 0ns, -1ns);
    // The port must be open before the disconnect; otherwise the request would fail with
    // "transport/serial-open" and never reach the write that these recovery texts belong to.
    ASSERT_TRUE(sender->Send((*device)->path(), "\n"));  // opens the port
    (*device)->Disconnect();
    auto st = c.call(*sender, (*device)->path());
    ASSERT_FALSE(st) << c.op;
    const auto* te = As<TransportError>(st.error());
    ASSERT_NE(nullptr, te) << c.op << ": " << st.error().Message();
    EXPECT_EQ("transport/serial-write", te->code()) << c.op;
    EXPECT_EQ(c.op, te->op());
    EXPECT_EQ(c.recovery, errcode::Recovery(st.error())) << c.op;
    // A failed write closes the port whichever request it was, so the next one starts by opening
    // it again.
    EXPECT_EQ("", sender->OpenPath()) << c.op;
  }
}

}  // namespace
}  // namespace glowdeck::usb
