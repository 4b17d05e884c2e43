/*
 * Runs a Pairer against a simulated device and checks what each kind of answer turns into: a
 * token, a retry, or the Refusal shown to the user. The fixture owns the simulator and the pairer,
 * and its replaced sleep records the pauses between attempts, so a test can compare requests sent
 * with pauses taken. Most error checks go in two steps: Pair returns an error chain, then
 * PairingRefusal maps that chain and a firmware string to an answer. Faults must be added to the
 * simulator before Pair is called, because they decide what the request meets.
 */
#include "devicemgmt/pairing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::devicemgmt {
namespace {

using namespace std::chrono_literals;

// A pairer against the simulated Glowdeck on loopback; waits between
// attempts are counted, not slept.
struct PairFixture {
  // The sleep hook captures this, so a fixture has to stay where it was built; each test makes its
  // own as a local.
  explicit PairFixture(sim::WiFiSimOptions o = {}) : sim(std::move(o)) {
    EXPECT_TRUE(sim.Start());
    pairer.attemptTimeout = 2s;
    pairer.sleep = [this](const Context& ctx, Duration d) -> Status {
      gaps.push_back(d);
      if (on_gap) on_gap();
      // The context is checked after on_gap has run, so a cancel made inside on_gap ends this same
      // pause and not a later one.
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
  }
  // Compares the path without its query: the request target is "/api/pair?api=1", yet it counts
  // here. The simulator's own log is counted, so an attempt cut off before it arrived is missing.
  size_t PairRequests() {
    size_t n = 0;
    for (const auto& r : sim.Requests()) n += r.path == "/api/pair";
    return n;
  }

  sim::WiFiSim sim;
  Pairer pairer{DeviceClient::Make(httpclient::NewClient(5s))};
  std::vector<Duration> gaps;
  // Empty unless a test sets it; runs inside each pause, after the gap is recorded.
  std::function<void()> on_gap;
};

// Each row sets one device answer and the number of requests it may cost. 401, 403, 404 and 429
// are final after one request; everything else, including a 200 without a usable token, uses up
// all three attempts and ends as 502. The retried rows set times to -1 so that the fault still
// applies on the last attempt.
TEST(Pairing, RefusalsAndFailuresBecomeTheirAnswers) {
  struct Case {
    const char* name;
    // Left empty where the simulator's own behaviour gives the answer, as with WiFi pairing
    // switched off.
    std::optional<sim::FaultRule> fault;
    bool wifi_pairing;
    const char* firmware;
    // Pair requests the device must have seen: 1 for a final refusal, 3 when the attempts run out.
    size_t requests;
    Refusal want;
  } cases[] = {
      {"401", sim::FaultRule{.path = "/api/pair", .kind = sim::FaultKind::kWrongToken}, true, "1.4.2", 1,
       {409, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"403 legacy", sim::FaultRule{.path = "/api/pair", .status = 403, .body = "no"}, true, " 1.0.38 ", 1,
       {409, "legacy_pairing_recovery_required", "This Glowdeck uses an older recovery method.",
        "Follow the recovery steps in Control Center, then press Connect."}},
      {"403", sim::FaultRule{.path = "/api/pair", .status = 403, .body = "no"}, true, "1.0.39", 1,
       {409, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"404 cable only", std::nullopt, false, "1.4.2", 1,
       {409, "cable_pairing_required", "Glowdeck pairs only over the USB cable.",
        "Connect Glowdeck to this Mac with the USB cable, then press Connect."}},
      {"429", sim::FaultRule{.path = "/api/pair", .status = 429}, true, "1.4.2", 1,
       {429, "connect_temporarily_unavailable", "Glowdeck is temporarily unavailable.",
        "Wait one minute, then press Connect again."}},
      {"blank token", sim::FaultRule{.path = "/api/pair", .times = -1, .status = 200, .body = R"({"ok":true,"token":"  "})"},
       true, "1.0.38", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      // A token goes back out in request heads: one that is not a plain
      // header value is no token.
      {"token with CR LF",
       sim::FaultRule{.path = "/api/pair", .times = -1, .status = 200,
                      .body = R"({"ok":true,"token":"abc\r\nX-Evil: injected"})"},
       true, "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"token with NUL",
       sim::FaultRule{.path = "/api/pair", .times = -1, .status = 200, .body = R"({"ok":true,"token":"abc\u0000def"})"},
       true, "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"token with a control character",
       sim::FaultRule{.path = "/api/pair", .times = -1, .status = 200, .body = R"({"ok":true,"token":"abc\u001bdef"})"},
       true, "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"500", sim::FaultRule{.path = "/api/pair", .times = -1, .status = 500}, true, "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      // A token counts only with ok true.
      {"ok false with a token",
       sim::FaultRule{.path = "/api/pair", .times = -1, .status = 200, .body = R"({"ok":false,"token":"t1"})"}, true,
       "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"undecodable answer", sim::FaultRule{.path = "/api/pair", .times = -1, .status = 200, .body = "paired"}, true,
       "1.0.38", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      // Statuses beside the refusals are retried like any failure.
      {"400", sim::FaultRule{.path = "/api/pair", .times = -1, .status = 400}, true, "1.0.38", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"405", sim::FaultRule{.path = "/api/pair", .times = -1, .status = 405}, true, "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
      {"430", sim::FaultRule{.path = "/api/pair", .times = -1, .status = 430}, true, "1.4.2", 3,
       {502, "connect_failed", "Glowdeck could not connect.", "Press Connect again. If it still fails, create a report."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairFixture f({.wifi_pairing = c.wifi_pairing});
    if (c.fault) f.sim.AddFault(*c.fault);
    auto got = f.pairer.Pair(Context::Background(), f.sim.BaseURL(), "");
    ASSERT_FALSE(got);
    EXPECT_EQ(c.requests, f.PairRequests());
    // Pauses fall only between attempts: three requests make two gaps, and a refusal on the first
    // request makes none.
    EXPECT_EQ(c.requests - 1, f.gaps.size());
    // The prefix says 3 even in the rows that stop after one request, so this text must not be
    // read as the number of requests sent.
    EXPECT_TRUE(got.error().Message().starts_with("pairing failed after 3 attempts: ")) << got.error().Message();
    // Firmware matters only in this mapping, not in Pair: the same 403 gives the legacy answer for
    // " 1.0.38 " and the plain one for "1.0.39".
    EXPECT_EQ(c.want, PairingRefusal(got.error(), c.firmware));
  }
}

// The legacy recovery answers only 401 and 403; 404 and 429 keep their own
// answers whatever the firmware, and a refusal is found down the chain.
TEST(Pairing, RefusalAnswerByStatusAndFirmware) {
  const Refusal connect_failed{409, "connect_failed", "Glowdeck could not connect.",
                               "Press Connect again. If it still fails, create a report."};
  const Refusal legacy{409, "legacy_pairing_recovery_required", "This Glowdeck uses an older recovery method.",
                       "Follow the recovery steps in Control Center, then press Connect."};
  const Refusal cable{409, "cable_pairing_required", "Glowdeck pairs only over the USB cable.",
                      "Connect Glowdeck to this Mac with the USB cable, then press Connect."};
  const Refusal busy{429, "connect_temporarily_unavailable", "Glowdeck is temporarily unavailable.",
                     "Wait one minute, then press Connect again."};
  // Same code and texts as connect_failed but status 502 in place of 409, so only the status tells
  // a failure from a refused pairing.
  const Refusal unreachable{502, "connect_failed", "Glowdeck could not connect.",
                            "Press Connect again. If it still fails, create a report."};
  // The statuses 400, 402, 405, 428 and 430 sit right beside the handled ones, so a mapping
  // written as a range instead of exact values would fail here.
  struct Case {
    int status;
    const char* firmware;
    Refusal want;
  } cases[] = {
      {401, "1.0.38", legacy}, {403, "1.0.38", legacy},     {401, "1.0.37", connect_failed},
      {401, "", connect_failed}, {404, "1.0.38", cable},    {429, "1.0.38", busy},
      {400, "1.0.38", unreachable}, {402, "1.0.38", unreachable}, {405, "1.0.38", unreachable},
      {428, "1.0.38", unreachable}, {430, "1.0.38", unreachable},
  };
  for (const auto& c : cases) {
    // Wrapped with the same prefix Pair uses, so the status has to be found below the outermost
    // error.
    const Error err = Wrap("pairing failed after 3 attempts", NewPairingAuthorizationError(c.status, std::nullopt));
    EXPECT_EQ(c.want, PairingRefusal(err, c.firmware)) << c.status << " " << c.firmware;
  }
  // The text names 401 but the error carries no typed status. The mapping goes by type and not by
  // message, so this counts as a plain failure.
  EXPECT_EQ(unreachable, PairingRefusal(NewError("device status=401"), "1.0.38"));
}

// One chain must answer both questions: the pairing status that picks the refusal and the HTTP
// status of the device's reply. The message keeps the body in quotes for whoever reads the error.
TEST(Pairing, RefusalKeepsTheDeviceErrorInItsChain) {
  PairFixture f;
  f.sim.AddFault({.path = "/api/pair", .status = 403, .body = "denied"});
  auto got = f.pairer.Pair(Context::Background(), f.sim.BaseURL(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ("pairing failed after 3 attempts: device status=403 body=\"denied\"", got.error().Message());
  EXPECT_EQ(403, PairingAuthorizationStatus(got.error()));
  EXPECT_EQ(403, DeviceHTTPStatus(got.error()));
}

TEST(Pairing, TokenComesBackAndTheHeldTokenIsSent) {
  PairFixture f({.token = "held"});
  // The base URL carries a path and a query of its own, and the held token has blanks around it.
  // The checks below show that neither the query nor the blanks reach the device.
  auto got = f.pairer.Pair(Context::Background(), f.sim.BaseURL() + "/?token=leak", " held ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(f.sim.Token(), *got);
  auto reqs = f.sim.Requests();
  // Must hold before reqs[0] is read, and shows that a success is not followed by another request.
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("/api/pair?api=1", reqs[0].target);
  EXPECT_EQ("held", reqs[0].token);
  EXPECT_EQ("close", reqs[0].connection);

  // The device's token is taken without its surrounding blanks.
  PairFixture padded;
  // Inside the raw string, \n is a JSON escape, so the decoded token ends in a real line break. At
  // the edge it is trimmed away, whereas a CR LF within a token makes the answer unusable.
  padded.sim.AddFault({.path = "/api/pair", .status = 200, .body = R"({"ok":true,"token":" t1\n"})"});
  auto trimmed = padded.pairer.Pair(Context::Background(), padded.sim.BaseURL(), "");
  ASSERT_TRUE(trimmed) << trimmed.error().Message();
  EXPECT_EQ("t1", *trimmed);
}

TEST(Pairing, TimeoutsAreRetriedThenFail) {
  PairFixture f;
  f.pairer.attemptTimeout = 200ms;
  // The 5 s delay is far beyond the 200 ms limit, so no attempt can finish in time even on a slow
  // machine.
  f.sim.AddFault({.path = "/api/pair", .kind = sim::FaultKind::kDelay, .times = -1, .delay = 5s});
  auto got = f.pairer.Pair(Context::Background(), f.sim.BaseURL(), "");
  ASSERT_FALSE(got);
  // Three attempts, 500 ms apart (a slow machine may cut one off before
  // the device saw it, so the device's count is not the measure).
  EXPECT_EQ((std::vector<Duration>{500ms, 500ms}), f.gaps);
  // The timeout must still be recognisable in the final error after the retries.
  EXPECT_TRUE(httpclient::IsTimeout(got.error())) << got.error().Message();
  EXPECT_EQ(502, PairingRefusal(got.error(), "").Status);
}

TEST(Pairing, ContextEndingInThePauseEndsAtOnce) {
  PairFixture f;
  f.sim.AddFault({.path = "/api/pair", .times = -1, .status = 500});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancel runs during the pause after the first 500, so the second attempt must not start.
  f.on_gap = cancel;
  auto got = f.pairer.Pair(ctx, f.sim.BaseURL(), "");
  ASSERT_FALSE(got);
  // The result is the context's error, not the 500 that led to the pause.
  EXPECT_TRUE(got.error().SameAs(ContextCanceled()));
  EXPECT_EQ(1u, f.PairRequests());
  EXPECT_EQ(502, PairingRefusal(got.error(), "").Status);
}

// Zero attempts still sends one request, and a zero timeout does not end that attempt before the
// device sees it.
TEST(Pairing, AttemptSettingsEdges) {
  PairFixture f;
  f.pairer.attempts = 0;
  f.pairer.attemptTimeout = 0s;
  f.sim.AddFault({.path = "/api/pair", .times = -1, .status = 500});
  auto got = f.pairer.Pair(Context::Background(), f.sim.BaseURL(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(1u, f.PairRequests());
}

TEST(Pairing, TwoPairingsRunOneAfterTheOther) {
  PairFixture f;
  // Holding both requests for 100 ms makes an overlap visible: pairings running together would
  // raise MaxInFlight to 2.
  f.sim.AddFault({.path = "/api/pair", .kind = sim::FaultKind::kDelay, .times = 2, .delay = 100ms});
  // Each thread writes only its own variable, and both are read after the joins, so no lock is
  // needed.
  std::optional<Result<std::string>> a, b;
  std::thread one([&] { a = f.pairer.Pair(Context::Background(), f.sim.BaseURL(), ""); });
  std::thread two([&] { b = f.pairer.Pair(Context::Background(), f.sim.BaseURL(), ""); });
  one.join();
  two.join();
  // The first pairing leaves the device paired, so the second, sent
  // without that token, is refused; what matters is that they never overlap.
  ASSERT_NE(a->has_value(), b->has_value());
  // Either thread may get in first, so the refused result is picked by outcome and not by name.
  const auto& refused = a->has_value() ? *b : *a;
  EXPECT_EQ(401, PairingAuthorizationStatus(refused.error()));
  EXPECT_EQ(2u, f.PairRequests());
  EXPECT_EQ(1, f.sim.MaxInFlight());
}

// The version is compared as a whole once trimmed: "1.0.380" begins with "1.0.38" but is another
// release. A status such as 500 is not a pairing refusal even when wrapped as one, and without a
// cause the error falls back to a fixed text.
TEST(Pairing, LegacyFirmwareRule) {
  EXPECT_TRUE(IsLegacyPairingFirmware(" 1.0.38 "));
  EXPECT_FALSE(IsLegacyPairingFirmware("1.0.380"));
  EXPECT_FALSE(PairingAuthorizationStatus(NewPairingAuthorizationError(500, std::nullopt)));
  EXPECT_EQ("pairing authorization rejected", NewPairingAuthorizationError(401, std::nullopt).Message());
}

}  // namespace
}  // namespace glowdeck::devicemgmt
