/*
 * Checks the net-probe command at three levels: in memory with a scripted round trip, over
 * loopback HTTP against the simulator, and as the built program in its own process. In the first
 * group Probe hands a FakeDevice's round trip and a recording exit to RunNetProbeWithDeps, then
 * returns the status and both output streams. Faults are chosen by body size at each level, so the
 * sizes in the tests must match the ones the command posts. Several tests compare the output
 * whole, and a change of wording or spacing in the command shows up there.
 */
#include "net_probe.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "childproc/childproc.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

// What one in-process run gave back. The returned Status is separate from the process exit status,
// which Probe reports only through its pointer argument.
struct ProbeOutcome {
  Status status = Ok();
  std::string out;
  std::string err;
};

// A device stand-in: answers GET /health with `health` and swallows the
// POST bodies whose size is in `lost` (each attempt, or only the first one
// for sizes in `flaky`).
struct FakeDevice {
  std::string health;
  std::set<size_t> lost;
  std::set<size_t> flaky;
  std::vector<std::string> requests;  // "METHOD url size"

  // The returned function keeps a pointer to this object, so the device must stay in place for as
  // long as the function can be called.
  httpclient::RoundTripFunc RoundTrip() {
    return [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      // Recorded before the reply is chosen, so that refused and swallowed requests are counted
      // too.
      requests.push_back(fmt::format("{} {} {}", req.method, req.url, req.body.size()));
      if (req.method == "GET") {
        // An empty health text fails only the GET; POSTs still follow the two size sets.
        if (health.empty()) return Fail(NewError("connection refused"));
        return httpclient::Response{.status = 200, .body = health};
      }
      if (lost.contains(req.body.size())) return Fail(httpclient::ErrEOF());
      // erase returns 1 the first time and 0 after that. With {1024} the first 1024-byte POST
      // fails and the second one falls through to the reply.
      if (flaky.erase(req.body.size()) > 0) return Fail(httpclient::ErrEOF());
      // The device refuses the pad as a theme; the body still arrived.
      return httpclient::Response{.status = 400, .body = R"({"ok":false})"};
    };
  }
};

// Runs the command in this process against the device. The device is taken by reference so that
// the caller can read its request list afterwards; exit_status stays unset when the command does
// not ask to exit.
ProbeOutcome Probe(const Args& args, FakeDevice& device, std::optional<int>* exit_status = nullptr) {
  std::ostringstream out, err;
  Io io{out, err};
  NetProbeDeps deps{.round_trip = device.RoundTrip()};
  deps.exit = [exit_status](int s) {
    if (exit_status) *exit_status = s;
  };
  Status st = RunNetProbeWithDeps(args, io, deps);
  return {st, out.str(), err.str()};
}

constexpr char kHealthWithWiFi[] =
    R"({"ok":true,"firmware":"1.0.41","wifi":{"rssi":-61,"channel":11,"phyMode":"g","sleepMode":"none"}})";

// The empty frame {"pad":""} is 10 bytes long, so 10 is the smallest size that can be met exactly.
// Size 12 leaves room for two filler letters, and size 3 still gives the bare 10-byte frame.
TEST(NetProbeBody, IsExactlyTheAskedSize) {
  for (int size : {10, 256, 1024, 2048, 6144}) EXPECT_EQ(static_cast<size_t>(size), NetProbeBody(size).size());
  EXPECT_EQ(R"({"pad":"AA"})", NetProbeBody(12));
  EXPECT_EQ(R"({"pad":""})", NetProbeBody(3));
}

// Compares the whole output for each pattern of loss. One lost size is enough for the black-hole
// verdict, whether or not larger bodies arrive, while a size that gets through on its second
// attempt counts as delivered.
TEST(NetProbe, ReportsEachSizeAndTheVerdict) {
  struct Case {
    std::string name;
    std::set<size_t> lost;
    std::set<size_t> flaky;
    std::string sizes;  // the size lines
    bool black_hole;
  };
  const std::string all_delivered =
      "    256 bytes: delivered\n   1024 bytes: delivered\n   2048 bytes: delivered\n   6144 bytes: delivered\n";
  const Case cases[] = {
      {"clean", {}, {}, all_delivered, false},
      {"only 6144 swallowed", {6144}, {},
       "    256 bytes: delivered\n   1024 bytes: delivered\n   2048 bytes: delivered\n   6144 bytes: LOST\n", true},
      {"second attempt arrives", {}, {1024, 6144}, all_delivered, false},
      {"loss need not grow with size", {1024}, {},
       "    256 bytes: delivered\n   1024 bytes: LOST\n   2048 bytes: delivered\n   6144 bytes: delivered\n", true},
  };
  for (const Case& c : cases) {
    FakeDevice device{.health = kHealthWithWiFi, .lost = c.lost, .flaky = c.flaky};
    ProbeOutcome o = Probe({"--target", "http://127.0.0.1:9/"}, device);
    // The target is given with a trailing slash and printed without it.
    std::string want =
        "Probing http://127.0.0.1:9 ...\n  firmware 1.0.41, rssi -61 dBm, channel 11, phy g, sleep none\n" + c.sizes;
    if (c.black_hole) {
      want +=
          "verdict: LARGE-FRAME BLACK HOLE — small requests answer while larger bodies vanish.\n"
          "  This matches the 802.11n A-MSDU interop failure (docs/hardware-contract.md).\n"
          "  Recovery: power-cycle the Glowdeck, then retry; update to firmware >= 1.0.40,\n"
          "  which forces 802.11g and removes the failure class entirely.\n";
      // ASSERT rather than EXPECT, because the next line reads the error and there is none on
      // success.
      ASSERT_FALSE(o.status) << c.name;
      EXPECT_EQ("net-probe: large-frame black hole detected", o.status.error().Message());
    } else {
      want +=
          "verdict: no large-frame loss right now (the failure is intermittent — a clean pass does not rule it out "
          "for later)\n";
      EXPECT_TRUE(o.status) << c.name;
    }
    EXPECT_EQ(want, o.out) << c.name;
  }
}

// A size is tried again only after a failed attempt, and a lost size does not stop the larger
// ones. With 2048 lost that makes one GET and five POSTs, two of them for 2048.
TEST(NetProbe, PostsPaddingToThemeActiveAtMostTwicePerSize) {
  FakeDevice device{.health = kHealthWithWiFi, .lost = {2048}};
  (void)Probe({"--target", "http://127.0.0.1:9"}, device);
  EXPECT_EQ((std::vector<std::string>{"GET http://127.0.0.1:9/health 0", "POST http://127.0.0.1:9/theme/active 256",
                                      "POST http://127.0.0.1:9/theme/active 1024",
                                      "POST http://127.0.0.1:9/theme/active 2048",
                                      "POST http://127.0.0.1:9/theme/active 2048",
                                      "POST http://127.0.0.1:9/theme/active 6144"}),
            device.requests);
}

// The smallest size serves as the check that the device answers at all. When both of its attempts
// fail, the larger sizes are not tried and neither a LOST line nor a verdict is printed.
TEST(NetProbe, AnUnansweredSmallRequestEndsTheProbeWithoutAVerdict) {
  FakeDevice device{.lost = {256}};
  ProbeOutcome o = Probe({"--target", "http://127.0.0.1:9"}, device);
  ASSERT_FALSE(o.status);
  EXPECT_EQ(
      "net-probe: Glowdeck did not answer a 256-byte request; it is offline, busy, or unreachable — check power and "
      "WiFi before drawing conclusions",
      o.status.error().Message());
  EXPECT_EQ("Probing http://127.0.0.1:9 ...\n", o.out);
  EXPECT_EQ(3u, device.requests.size());  // the health read and two attempts
}

// The health line is optional information: a missing answer, broken JSON or a firmware value of
// the wrong type leaves it out, and the probe goes on.
TEST(NetProbe, HealthLineByWhatTheDeviceSays) {
  const std::pair<std::string, std::string> cases[] = {
      {kHealthWithWiFi, "  firmware 1.0.41, rssi -61 dBm, channel 11, phy g, sleep none\n"},
      {R"({"ok":true,"firmware":"1.0.31"})", "  firmware 1.0.31 (no wifi block in /health — firmware < 1.0.40)\n"},
      {R"({"ok":true})", ""},
      {"not json", ""},
      {R"({"firmware":7})", ""},
      {"", ""},  // no answer
  };
  for (const auto& [health, line] : cases) {
    FakeDevice device{.health = health};
    ProbeOutcome o = Probe({"--target", "http://127.0.0.1:9"}, device);
    // The expected prefix runs on into the first size line, so an unexpected extra line between
    // the two fails the test even where the health line is empty.
    EXPECT_TRUE(o.out.starts_with("Probing http://127.0.0.1:9 ...\n" + line + "    256 bytes: delivered\n"))
        << health << "\n" << o.out;
  }
}

// Covers a missing target, one that is empty once blanks and the slash are removed, one without a
// scheme and one without a host. The last is quoted as "http:" because its trailing slashes are
// already gone when it is parsed.
TEST(NetProbe, TargetsAreCheckedBeforeAnyRequest) {
  const std::pair<Args, std::string> cases[] = {
      {{}, "net-probe: --target is required, e.g. --target http://192.168.178.72"},
      {{"--target", " / "}, "net-probe: --target is required, e.g. --target http://192.168.178.72"},
      {{"--target", "192.168.178.72"}, "net-probe: invalid --target: parse \"192.168.178.72\": invalid URI for request"},
      {{"--target", "http://"}, "net-probe: invalid --target: parse \"http:\": invalid URI for request"},
  };
  for (const auto& [args, want] : cases) {
    FakeDevice device;
    ProbeOutcome o = Probe(args, device);
    ASSERT_FALSE(o.status) << want;
    EXPECT_EQ(want, o.status.error().Message());
    EXPECT_TRUE(device.requests.empty());
    // Even the "Probing" line must wait until the target has been accepted.
    EXPECT_EQ("", o.out);
  }
}

// Both the user part and the query value are replaced, while host, port, path and the query key
// stay readable.
TEST(NetProbe, ThePrintedTargetHidesCredentials) {
  FakeDevice device{.health = kHealthWithWiFi};
  ProbeOutcome o = Probe({"--target", "http://admin:pw@127.0.0.1:9/?token=s3cret"}, device);
  EXPECT_TRUE(o.status);
  EXPECT_EQ(std::string::npos, o.out.find("s3cret")) << o.out;
  EXPECT_EQ(std::string::npos, o.out.find("pw@")) << o.out;
  EXPECT_TRUE(o.out.starts_with("Probing http://<redacted>@127.0.0.1:9/?token=<redacted> ...\n")) << o.out;
}

// Errors give 2 and help gives 0, and both print the option list to the error stream.
TEST(NetProbe, OptionErrorsAndHelpEndTheProgramWithTheParsersStatus) {
  const std::pair<Args, int> cases[] = {{{"--bogus"}, 2}, {{"--target"}, 2}, {{"-h"}, 0}, {{"--help"}, 0}};
  for (const auto& [args, want] : cases) {
    FakeDevice device;
    std::optional<int> status;
    ProbeOutcome o = Probe(args, device, &status);
    // Comparing with the optional also fails when exit was not called at all.
    EXPECT_EQ(want, status) << args[0];
    EXPECT_TRUE(device.requests.empty());
    EXPECT_NE(std::string::npos, o.err.find("posts padding bodies to /theme/active")) << o.err;
  }
}

// ---- against the simulated Glowdeck over loopback HTTP ----------------------

sim::FaultRule SwallowBodiesOf(int64_t size) {
  sim::FaultRule rule;
  rule.body_bytes = size;
  rule.kind = sim::FaultKind::kCloseWithoutReply;
  // The rule has to outlast one request. If only the first body were dropped, the second attempt
  // would arrive and the verdict would be clean.
  rule.times = -1;
  return rule;
}

TEST(NetProbeOverLoopback, ADeviceThatSwallows6144ByteBodiesIsABlackHole) {
  sim::WiFiSim device;
  ASSERT_TRUE(device.Start());
  device.AddFault(SwallowBodiesOf(6144));
  std::ostringstream out, err;
  Io io{out, err};
  // Default dependencies, so the requests travel through the real HTTP client to the simulator.
  Status st = RunNetProbeWithDeps({"--target", device.BaseURL()}, io, NetProbeDeps{});
  ASSERT_FALSE(st);
  EXPECT_EQ("net-probe: large-frame black hole detected", st.error().Message());
  const std::string text = out.str();
  EXPECT_NE(std::string::npos, text.find("  firmware 1.4.2, rssi -52 dBm, channel 6, phy n, sleep none\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("    256 bytes: delivered\n   1024 bytes: delivered\n   2048 bytes: delivered\n"
                      "   6144 bytes: LOST\nverdict: LARGE-FRAME BLACK HOLE"))
      << text;
  int posts_6144 = 0;
  // The comparison adds 1 for each matching request. A total of 2 shows that the HTTP client adds
  // no retries of its own to the command's two attempts.
  for (const auto& r : device.Requests()) posts_6144 += r.method == "POST" && r.content_length == 6144;
  EXPECT_EQ(2, posts_6144);
}

// ---- the built program -------------------------------------------------------

struct ProgramRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the built program with a temporary home and a minimal environment, for at most 30 seconds.
// The error text is kept only for a failed run; a run that fails without an exit status, such as
// one that could not start, gives -1 and the run error's message.
ProgramRun RunProgram(Args args) {
  glowdeck::testing::TempDir home("gd-netprobe");
  childproc::Command cmd{TALLYMETER_DISPLAY_BIN, std::move(args), {"HOME=" + home.path(), "PATH=/usr/bin:/bin"}};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  childproc::RunResult r = childproc::Run(ctx, cmd);
  cancel();
  if (!r.err) return {0, r.out, ""};
  const auto* exit = As<childproc::ExitError>(*r.err);
  return {exit ? exit->exit_code() : -1, r.out, exit ? exit->stderr_text() : r.err->Message()};
}

// Shows how the two kinds of failure differ for a caller: a detected black hole ends with 1
// through the returned error, a bad option with 2 through the parser's exit.
TEST(NetProbeProgram, ExitStatusesAsAUserSeesThem) {
  sim::WiFiSim device;
  ASSERT_TRUE(device.Start());
  ProgramRun clean = RunProgram({"net-probe", "--target", device.BaseURL()});
  EXPECT_EQ(0, clean.status) << clean.err;
  EXPECT_NE(std::string::npos, clean.out.find("verdict: no large-frame loss right now")) << clean.out;

  // Added only after the clean run, since both runs use the same simulator.
  device.AddFault(SwallowBodiesOf(6144));
  ProgramRun lossy = RunProgram({"net-probe", "--target", device.BaseURL()});
  EXPECT_EQ(1, lossy.status);
  EXPECT_NE(std::string::npos, lossy.out.find("   6144 bytes: LOST\n")) << lossy.out;
  EXPECT_TRUE(lossy.err.ends_with("error: net-probe: large-frame black hole detected\n")) << lossy.err;

  ProgramRun bad = RunProgram({"net-probe", "--bogus"});
  EXPECT_EQ(2, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("flag provided but not defined: -bogus")) << bad.err;
  // RunProgram drops the error text on status 0, so the help text itself cannot be checked here.
  ProgramRun help = RunProgram({"net-probe", "-h"});
  EXPECT_EQ(0, help.status);
}

}  // namespace
}  // namespace glowdeck::cli
