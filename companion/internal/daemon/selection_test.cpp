/*
 * Drives provider selection, the finishing of failed results and the coding or idle decision with
 * hand-made readings and explicit times. One fixture runs whole selections; the other hands
 * ready-made decisions straight to ApplySelectionActivity. In both, a single RuntimeState lives
 * through the steps of a test, so the selector's memory, the rotation stamp, the fallback key, the
 * last good frame and the coding hold carry over, and reordering calls changes the results. Reason
 * and detail texts are compared literally, so rewording them in the implementation fails here.
 */
#include "daemon/selection.hpp"

#include <gtest/gtest.h>

#include "daemon/test_fakes.hpp"

namespace glowdeck::daemon {
namespace {

namespace tm = tallymeter;
using std::chrono::seconds;
using testfakes::MapEnv;
using testfakes::Reading;
using testfakes::Recorder;

// Equals 2026-01-01T00:00:00Z. The observedAt texts expected further down are this instant plus a
// step's offset, so moving it breaks those strings.
const Time kSelectionT0 = FromUnix(1767225600);

// The dependencies hold lambdas that capture the fixture, and the configuration is loaded again
// for each selection. A test can therefore call Fixed or Rotate between two Select calls and see
// the second one follow the change.
class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() {
    deps.homeDir = []() -> Result<std::string> { return std::string("/nonexistent-gd-home"); };
    deps.loadConfig = [this](const std::string&) -> Result<runtimeconfig::Config> {
      // Without Fixed or Rotate the load fails. Selection then works as in automatic mode, which
      // the tests that set no configuration rely on.
      if (!config) return Fail(NewError("no config"));
      return *config;
    };
    deps.logf = [this](std::string_view m) { log.Log(m); };
    // An empty table makes every lookup come back unset, so tunables in the environment of the
    // machine running the tests cannot shift a result.
    deps.env = MapEnv({});
    state.selector = tm::NewProviderSelector();
  }

  // Replaces the whole configuration, so a rotation period set earlier is lost and has to be set
  // again afterwards.
  void Fixed(std::vector<std::string> ids) {
    config.emplace();
    config->ProviderDisplay = runtimeconfig::ProviderDisplayConfig{"fixed", std::move(ids)};
  }
  // Keeps an existing configuration and changes the period alone, unlike Fixed.
  void Rotate(int64_t secs) {
    if (!config) config.emplace();
    config->DisplayRotateSeconds = secs;
  }
  // The default off test is an empty function, which stands for no inventory. The operation and
  // source passed here are what error results later report as errOp and in their detail text.
  CycleResult Select(const std::vector<tm::ParsedFrame>& readings, Time now, ProviderOffTest off = {}) {
    return SelectCycleFrameFromProviders(state, readings, now, off, deps, {"select-provider", "collector"});
  }
  static tm::ParsedFrame At(tm::ParsedFrame r, Time collected) {
    r.CollectedAt = collected;
    return r;
  }

  std::optional<runtimeconfig::Config> config;
  RuntimeDeps deps;
  RuntimeState state;
  Recorder log;
};

// Stale readings are still shown when there is nothing better: the first in order wins and no
// error is raised, but the result must not count as fresh.
TEST_F(SelectionTest, AutomaticWithOnlyStaleReadingsShowsThemNotFresh) {
  auto a = Reading("codex", 10);
  a.Stale = true;
  auto b = Reading("claude", 20);
  b.Stale = true;
  CycleResult r = Select({a, b}, kSelectionT0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.frame.Provider, "codex");
  EXPECT_EQ(r.reason, "tallymeter-order");
  EXPECT_EQ(r.detail, "initial-provider-order");
  EXPECT_FALSE(r.fresh);
  EXPECT_EQ(r.source, "tallymeter-usage-json");
  // Reading leaves CollectedAt unset, so the frame takes the cycle's time. With a collection time
  // set, frameAt is that time instead, as the reset slot test checks.
  EXPECT_EQ(r.frameAt, kSelectionT0);
}

// With a 30 s period the shown provider changes at 30, 60 and 90 s, counted from the previous
// change: 29 s is still codex, 45 s is only 15 s into claude, and 90 s wraps from gemini to codex.
TEST_F(SelectionTest, RotationAdvancesOncePerPeriodWrapsAndRestartsAtSelectorChoice) {
  Rotate(30);
  std::vector<tm::ParsedFrame> three = {Reading("codex", 10), Reading("claude", 20), Reading("gemini", 30)};
  struct Step {
    Duration at;
    std::string shown;
  };
  // The selector sticks with codex throughout; rotation walks the list.
  for (const Step& step : std::vector<Step>{{seconds(0), "codex"},
                                            {seconds(29), "codex"},
                                            {seconds(30), "claude"},
                                            {seconds(45), "claude"},
                                            {seconds(60), "gemini"},
                                            {seconds(90), "codex"}}) {
    CycleResult r = Select(three, kSelectionT0 + step.at);
    EXPECT_EQ(r.frame.Provider, step.shown) << FormatDuration(step.at);
    EXPECT_EQ(r.reason, "timed-rotation");
    EXPECT_EQ(r.detail, "provider=" + step.shown + " every=30s");
  }
  // The shown provider goes stale: rotation starts again at the selector's
  // choice, which is now claude (codex is not usable).
  three[0].Stale = true;
  // Moves the selector by hand so that its choice is known. Claude and gemini are still usable, so
  // rotation stays active with two providers.
  state.selector->SetCurrentProvider("claude");
  CycleResult r = Select(three, kSelectionT0 + seconds(95));
  EXPECT_EQ(r.frame.Provider, "claude");
  EXPECT_EQ(state.rotationProvider, "claude");
  // The restart stamps its own time, so claude's period counts from 95 s and not from the change
  // at 90 s.
  EXPECT_EQ(state.rotationAt, kSelectionT0 + seconds(95));
}

// A configured period alone does not rotate. One fresh and one stale reading leave a single usable
// provider, so the selector's own reason comes through; a fixed display choice turns rotation off
// even with two usable providers.
TEST_F(SelectionTest, RotationNeedsTwoUsableProvidersAndAutomaticMode) {
  Rotate(30);
  auto stale = Reading("claude", 20);
  stale.Stale = true;
  CycleResult r = Select({Reading("codex", 10), stale}, kSelectionT0);
  EXPECT_EQ(r.reason, "tallymeter-order");
  EXPECT_EQ(r.frame.Provider, "codex");

  // Set by hand so that the empty value checked at the end shows the old rotation state being
  // cleared, not merely never written.
  state.rotationProvider = "codex";
  Fixed({"codex", "claude"});
  config->DisplayRotateSeconds = 30;
  r = Select({Reading("codex", 10), Reading("claude", 20)}, kSelectionT0 + seconds(40));
  EXPECT_NE(r.reason, "timed-rotation");
  EXPECT_EQ(state.rotationProvider, "");
}

// The configured id is Gemini, but the off test and the fallback key both see gemini, so ids are
// normalised before use. Once a sure answer has started the fallback, it stays until the provider
// is reported on again.
TEST_F(SelectionTest, FixedProviderOffInInventoryFallsBackOnceAndSurvivesAMissedRead) {
  Fixed({"Gemini"});
  std::pair<bool, bool> answer{true, true};
  ProviderOffTest off = [&](std::string_view key) {
    EXPECT_EQ(key, "gemini");
    return answer;
  };
  std::vector<tm::ParsedFrame> readings = {Reading("codex", 10), Reading("claude", 20)};
  CycleResult r = Select(readings, kSelectionT0, off);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.frame.Provider, "codex");
  EXPECT_EQ(state.providerDisplayFallback, "fixed:gemini");
  r = Select(readings, kSelectionT0 + seconds(2), off);
  EXPECT_FALSE(r.err.has_value());
  // An unsure answer keeps a fallback that is already running. It does not start one, as the next
  // test shows.
  answer = {true, false};  // the last inventory read was missed
  r = Select(readings, kSelectionT0 + seconds(4), off);
  EXPECT_FALSE(r.err.has_value());
  // Three selections ran in fallback but one line is logged, because only entering the fallback
  // for a given key is reported.
  EXPECT_EQ(log.LinesStartingWith("runtime event=provider-display-fallback").size(), 1u);

  answer = {false, true};  // back on: no reading of it, so nothing to show
  r = Select(readings, kSelectionT0 + seconds(6), off);
  EXPECT_EQ(state.providerDisplayFallback, "");
  EXPECT_EQ(r.reason, "error-frame");
}

// The off answer comes from a failed inventory read and no fallback was running, so codex must not
// be shown in place of gemini. What remains is gemini's own last good frame, or an error frame.
TEST_F(SelectionTest, FixedProviderNotOffWithoutReadingMissesOrFallsBackToItsLastGood) {
  Fixed({"gemini"});
  ProviderOffTest unsure = [](std::string_view) { return std::pair<bool, bool>{true, false}; };
  // A last good frame of another provider is dropped: an error frame follows.
  state.hasLastGood = true;
  state.lastGood.Provider = "Claude";
  state.lastGoodAt = kSelectionT0;
  CycleResult r = Select({Reading("codex", 10)}, kSelectionT0, unsure);
  // The frame belonged to a provider outside the fixed set. It is removed from the state and not
  // just passed over, so a later failure cannot bring it back.
  EXPECT_FALSE(state.hasLastGood);
  EXPECT_EQ(r.reason, "error-frame");
  EXPECT_EQ(r.errKind, "runtime/no-providers");
  EXPECT_EQ(r.errOp, "select-provider");
  EXPECT_EQ(r.frame.Error, "runtime/no-providers");
  // Error frames are built with version 1, while the readings made for these tests carry version
  // 2.
  EXPECT_EQ(r.frame.V, 1);
  EXPECT_EQ(r.detail, "kind=runtime/no-providers source=collector");

  // A last good frame of the fixed provider stands in.
  state.hasLastGood = true;
  state.lastGood = Reading("gemini", 40).Frame;
  state.lastGoodAt = kSelectionT0;
  // One minute is well inside the last good maximum age, so the frame stands in without being
  // marked unavailable.
  r = Select({Reading("codex", 10)}, kSelectionT0 + seconds(60), unsure);
  EXPECT_EQ(r.reason, "stale-last-good");
  EXPECT_EQ(r.frame.Provider, "gemini");
  EXPECT_FALSE(r.frame.UsageUnavailable);
  EXPECT_TRUE(r.lastGoodFallback);
  EXPECT_EQ(r.source, "last-good");
}

// Here a provider was chosen but has no usage, so the failing operation is collect-usage and not
// select-provider.
TEST_F(SelectionTest, ChosenReadingWithoutUsageIsAnErrorOnlyWithoutLastGood) {
  auto gone = testfakes::UnavailableReading("codex");
  CycleResult r = Select({gone}, kSelectionT0);
  EXPECT_EQ(r.errOp, "collect-usage");
  EXPECT_EQ(r.reason, "error-frame");

  state.hasLastGood = true;
  state.lastGood = Reading("codex", 40).Frame;
  state.lastGoodAt = kSelectionT0;
  // The stored frame is only 2 s old, so the unavailable mark expected below does not come from
  // its age.
  r = Select({gone}, kSelectionT0 + seconds(2));
  EXPECT_FALSE(r.err.has_value());
  EXPECT_FALSE(r.fresh);
  EXPECT_TRUE(r.frame.UsageUnavailable);
}

// Covers the defaults for incomplete failures, then the age limit. An empty kind becomes
// runtime/unknown, and a source of blanks counts as missing and becomes tallymeter. Only error
// frames name the source in their detail; a last good frame names the kind alone.
TEST_F(SelectionTest, FinalizeTurnsFailuresIntoLastGoodOrErrorFrames) {
  CycleResult failed;
  failed.err = NewError("boom");
  failed.errSource = "collector";
  CycleResult r = FinalizeCycleResult(state, kSelectionT0, failed, deps);
  EXPECT_EQ(r.frame.Error, "runtime/unknown");
  EXPECT_EQ(r.detail, "kind=runtime/unknown source=collector");

  failed.errKind = "runtime/tallymeter-parse";
  failed.errSource = " ";
  r = FinalizeCycleResult(state, kSelectionT0, failed, deps);
  EXPECT_EQ(r.source, "tallymeter");
  EXPECT_EQ(r.detail, "kind=runtime/tallymeter-parse source=tallymeter");

  state.hasLastGood = true;
  state.lastGood = Reading("codex", 40).Frame;
  state.lastGoodAt = kSelectionT0;
  // The limit is inclusive: exactly 10 minutes is still accepted, and one second more marks the
  // frame unavailable.
  r = FinalizeCycleResult(state, kSelectionT0 + std::chrono::minutes(10), failed, deps);
  EXPECT_FALSE(r.frame.UsageUnavailable);
  EXPECT_EQ(r.usageAt, kSelectionT0);
  EXPECT_EQ(r.detail, "kind=runtime/tallymeter-parse");
  r = FinalizeCycleResult(state, kSelectionT0 + std::chrono::minutes(10) + seconds(1), failed, deps);
  EXPECT_TRUE(r.frame.UsageUnavailable) << "older than the last good maximum age";

  // A last good frame is still stored at this point, so passing unchanged shows that it is err
  // that decides, not the presence of a stored frame.
  CycleResult fine;
  fine.reason = "usage-delta";
  EXPECT_EQ(FinalizeCycleResult(state, kSelectionT0, fine, deps).reason, "usage-delta");
}

// Percent and reset may come from different windows. Codex takes 70 from its weekly window, and
// its reset from the session window: 120 s less the 100 s since collection gives 20. The stale
// reading and the one without a reset take no slot, a blank label falls back to the key, and
// cursor comes after both slots are filled.
TEST_F(SelectionTest, ResetSlotsAgeByCollectionTimeAndStopAtTwo) {
  auto a = At(Reading("codex", 10), kSelectionT0);
  a.Frame.UsageWindows = {{"weekly", "Weekly", 70, 3600}, {"session", "Session", 30, 120}};
  auto b = At(Reading("claude", 5), kSelectionT0 + seconds(100));
  b.Frame.UsageWindows = {{"session", "Session", 5, 0}};  // no reset: no slot
  auto c = At(Reading("gemini", 50), kSelectionT0 + seconds(100));
  c.Frame.Label = "  ";
  auto d = At(Reading("cursor", 1), kSelectionT0 + seconds(100));
  auto stale = At(Reading("copilot", 1), kSelectionT0);
  stale.Stale = true;
  auto slots = ProviderResetSlots({stale, a, b, c, d}, kSelectionT0 + seconds(100));
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], (protocol::UsageWindow{"codex", "codex", 70, 20}));
  EXPECT_EQ(slots[1], (protocol::UsageWindow{"gemini", "gemini", 50, 600}));

  // Through selection, against the chosen reading's collection time.
  CycleResult r = Select({a, c}, kSelectionT0 + seconds(200));
  EXPECT_EQ(r.frameAt, kSelectionT0);
  ASSERT_EQ(r.frame.ProviderSlots.size(), 2u);
  // Slots are computed for frameAt, which is codex's collection time, and not for the cycle 200 s
  // later. Codex keeps its 120 s. Gemini was collected 100 s after that instant, so its 600 s
  // become 700.
  EXPECT_EQ(r.frame.ProviderSlots[0].ResetSec, 120);
  EXPECT_EQ(r.frame.ProviderSlots[1].ResetSec, 700);
}

// ---- Activity --------------------------------------------------------------

class ActivityTest : public ::testing::Test {
 protected:
  // Plays one cycle against the shared state. The offset at serves as both the cycle time and the
  // collection time, while observed is when the tool last saw activity; repeating observed models
  // a collection that brought nothing new. Duration::min() means no token totals, because zero is
  // a valid scan offset.
  std::string Step(Duration at, bool delta, Duration observed, Duration token_scan = Duration::min()) {
    tm::ProviderSelectionDecision d;
    d.Selected = Reading("codex", 10);
    d.Selected.CollectedAt = kSelectionT0 + at;
    d.Selected.ActivityObservedAt = kSelectionT0 + observed;
    if (token_scan != Duration::min()) {
      d.Selected.Frame.TokenTotalsKnown = true;
      d.Selected.TokenStatsCollectedAt = kSelectionT0 + token_scan;
    }
    if (delta) {
      d.ActivitySource = "usage-delta";
      d.ActivityDetail = "source=usage-delta score=session+1 weekly+0 sessionTokens+0 weekTokens+0 totalTokens+0";
    }
    auto [frame, text] = ApplySelectionActivity(state, kSelectionT0 + at, d.Selected.Frame, d, env);
    last_text = text;
    return frame.Activity;
  }

  EnvLookup env = MapEnv({});
  RuntimeState state;
  std::string last_text;
};

// Turning idle takes three things together: the 180 s hold is over, at least two new observations
// came without a delta, and the current step itself brings a new observation. At 180 s the
// evidence is 3 of 2 but the hold still applies; at 190 s the hold is over but the observation is
// the old one; at 200 s all three are met.
TEST_F(ActivityTest, CodingHoldsThenTurnsIdleOnFreshEvidenceAfterTheHold) {
  EXPECT_EQ(Step(seconds(0), true, seconds(0)), "coding");
  EXPECT_EQ(last_text,
            "activity=coding reason=usage-delta detail=source=usage-delta score=session+1 weekly+0 sessionTokens+0 "
            "weekTokens+0 totalTokens+0");
  EXPECT_EQ(Step(seconds(60), false, seconds(60)), "coding");
  EXPECT_EQ(Step(seconds(120), false, seconds(120)), "coding");
  EXPECT_EQ(state.idleEvidenceCount, 2);
  EXPECT_EQ(Step(seconds(180), false, seconds(180)), "coding") << "the hold lasts 180 s inclusive";
  EXPECT_EQ(last_text,
            "activity=coding reason=coding-waiting-for-idle-evidence detail=last_delta_age=3m0s hold=3m0s max=5m0s "
            "idle_evidence=3/2 awaiting_token_scan=false observedAt=2026-01-01T00:03:00Z");
  // Same observation, new collection: kept without new evidence.
  EXPECT_EQ(Step(seconds(190), false, seconds(180)), "coding");
  EXPECT_NE(last_text.find("reason=unchanged-tallymeter-activity"), std::string::npos) << last_text;
  EXPECT_EQ(Step(seconds(200), false, seconds(200)), "idle");
  EXPECT_EQ(last_text, "activity=idle reason=no-usage-delta detail=no-usage-delta");
  // The count starts over on idle, so evidence from one coding spell does not shorten the next.
  EXPECT_EQ(state.idleEvidenceCount, 0);
  EXPECT_EQ(Step(seconds(210), true, seconds(210)), "coding") << "idle turns coding on the next delta";
}

// The observation time never moves, so no idle evidence is ever counted and the end of the hold at
// 180 s changes nothing. Only the 300 s limit ends coding, and it is inclusive.
TEST_F(ActivityTest, WithoutNewObservationsCodingLastsUntilTheMaximumAge) {
  EXPECT_EQ(Step(seconds(0), true, seconds(0)), "coding");
  for (int s : {60, 181, 250, 300}) EXPECT_EQ(Step(seconds(s), false, seconds(0)), "coding") << s;
  EXPECT_EQ(Step(seconds(301), false, seconds(0)), "idle");
  EXPECT_EQ(last_text,
            "activity=idle reason=coding-max-age-expired detail=last_delta_age=5m1s max=5m0s "
            "observedAt=2026-01-01T00:00:00Z");
}

// The delta came with a token scan stamped at 0 s, and that stamp is remembered. At 200 s hold and
// evidence would allow idle, but the stamp has not moved, so coding is kept. The scan stamped 230
// s ends the wait and clears it.
TEST_F(ActivityTest, TokenScanStampedAtTheDeltaKeepsCodingUntilALaterScan) {
  EXPECT_EQ(Step(seconds(0), true, seconds(0), seconds(0)), "coding");
  EXPECT_EQ(state.lastCodingTokenScanAt, kSelectionT0);
  EXPECT_EQ(Step(seconds(60), false, seconds(60), seconds(0)), "coding");
  EXPECT_EQ(Step(seconds(120), false, seconds(120), seconds(0)), "coding");
  EXPECT_EQ(Step(seconds(200), false, seconds(200), seconds(0)), "coding");
  EXPECT_NE(last_text.find("awaiting_token_scan=true"), std::string::npos) << last_text;
  EXPECT_EQ(Step(seconds(240), false, seconds(240), seconds(230)), "idle") << "a later scan arrived";
  EXPECT_TRUE(IsZero(state.lastCodingTokenScanAt));
}

// Waiting for a scan cannot hold coding forever. The limit grows from 300 s to 485 s, inclusive,
// and then applies although no later scan came.
TEST_F(ActivityTest, TokenScanStretchesTheMaximumAgeTo485Seconds) {
  EXPECT_EQ(Step(seconds(0), true, seconds(0), seconds(0)), "coding");
  EXPECT_EQ(Step(seconds(485), false, seconds(485), seconds(0)), "coding");
  EXPECT_EQ(Step(seconds(486), false, seconds(486), seconds(0)), "idle");
  EXPECT_NE(last_text.find("reason=coding-max-age-expired"), std::string::npos) << last_text;
}

// An activity already in the frame wins over the decision's usage delta. The frame keeps its
// spaces and only the text is trimmed. No coding time is recorded, so no hold starts from it.
TEST_F(ActivityTest, ExplicitActivityFromTheToolIsKeptAndStateUntouched) {
  tm::ProviderSelectionDecision d;
  d.Selected = Reading("codex", 10);
  d.ActivitySource = "usage-delta";
  protocol::Frame f = d.Selected.Frame;
  f.Activity = " reviewing ";
  auto [frame, text] = ApplySelectionActivity(state, kSelectionT0, f, d, env);
  EXPECT_EQ(frame.Activity, " reviewing ");
  EXPECT_EQ(text, "activity=explicit value=reviewing");
  EXPECT_TRUE(state.lastActivity.empty());
  EXPECT_TRUE(IsZero(state.lastCodingAt));
}

// The values are seconds for the hold and the maximum age, and a count for the evidence.
TEST_F(ActivityTest, HoldAndMaximumAgeFollowTheirTunables) {
  env = MapEnv({{kActivityHoldEnv, "10"}, {kActivityMaxEnv, "40"}, {kActivityIdleEvidenceEnv, "1"}});
  EXPECT_TRUE(CodingHoldActive(kSelectionT0, kSelectionT0 - seconds(5), env)) << "a clock that went back still holds";
  EXPECT_TRUE(CodingHoldActive(kSelectionT0, kSelectionT0 + seconds(10), env));
  EXPECT_FALSE(CodingHoldActive(kSelectionT0, kSelectionT0 + seconds(11), env));
  // A zero time means coding was never seen, so there is nothing to hold.
  EXPECT_FALSE(CodingHoldActive(Time{}, kSelectionT0, env));
  EXPECT_EQ(Step(seconds(0), true, seconds(0)), "coding");
  // One observation after the 10 s hold is enough here; with the defaults this step would still be
  // coding.
  EXPECT_EQ(Step(seconds(11), false, seconds(11)), "idle");
}

}  // namespace
}  // namespace glowdeck::daemon
