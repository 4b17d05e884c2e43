/*
 * Pins down how display frames are normalized, written as one JSON line, aged against a clock and
 * read back. Most tests are tables of inputs and exact results, so a changed key order, escape or
 * rounding shows up as a plain text or number difference. MarshalLine normalizes and then encodes,
 * while MarshalNormalizedLine encodes what it is given; several expectations rest on that
 * difference. ApplyResetTrust is tested against a fixed time, and ParseFrame is checked both on
 * handwritten JSON and on lines the encoder made.
 */
#include "protocol/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace glowdeck::protocol {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A failed encode becomes text starting with "error: ", so a table row reports it as a mismatch
// and the remaining rows still run.
std::string Line(const Frame& f) {
  auto line = MarshalLine(f);
  if (!line) return "error: " + line.error().Message();
  return *line;
}

UsageWindow W(std::string id, std::string label, int64_t percent = 0, int64_t reset = 0) {
  return UsageWindow{std::move(id), std::move(label), percent, reset};
}

// Whole lines are compared, including the final newline. This also fixes which fields are left
// out: zero numbers, false flags and empty strings at the top level vanish, while a window always
// shows its percent and resetSecs, even at 0.
TEST(FrameMarshalTest, GoldenLines) {
  struct Case {
    const char* name;
    Frame in;
    std::string want;
  };
  Frame full;
  full.V = 2;
  full.Provider = "  codex ";
  full.Label = "Codex";
  full.Session = 140;   // replaced by the windows' percentages
  // The first window supplies the flat session 42 and resetSecs 3600. The weekly percent -5 is
  // clamped to 0, so no flat weekly key is written, and the third window's blank label is replaced
  // by its id "extra".
  full.UsageWindows = {W("Session", "5h", 42, 3600), W("weekly", "Week", -5, 86400), W("extra", " ", 7, -1)};
  full.ProviderSlots = {W("claude", "Claude", 10, 0), W("gemini", "Gemini", 20, 0), W("cursor", "Cursor", 30, 0)};
  full.UsageMode = " Remaining ";
  full.Time = " 14:05 ";
  full.Date = "Wed 16";
  full.NextClockTransition = ClockSchedule{60, 1774746000, 120, 1792890000, 60};
  full.SessionTokens = 1200;
  // A negative count is clamped to 0 and then omitted, which is why weekTokens is missing from the
  // expected line although tokenTotalsKnown is true.
  full.WeekTokens = -4;
  full.TotalTokens = 99000;
  full.TokenTotalsKnown = true;
  full.Activity = " Coding ";
  full.ActivityTTLSec = 90;
  // The theme word is trimmed, lowercased and mapped: the expected line carries "classic".
  full.Theme = " Standard ";
  full.Update = UpdateState{true, " 1.4.0 ", "ready", "", "", "", "", "", ""};
  full.Error = "";

  // Nothing but the version differs from the frame above, so each difference between the two
  // expected lines is caused by the version. The windows travel under usageSlots here, and the
  // third one is cut.
  Frame v1 = full;
  v1.V = 1;

  Frame escapes;
  escapes.V = 2;
  escapes.Label = "<a&b>";
  escapes.Error = "line\u2028sep \"q\" \x01";

  Frame spec;
  spec.V = 2;
  // The key z stands before a, so a writer that sorted keys while removing the whitespace would
  // fail this case.
  spec.ThemeSpec = "{ \"z\" : [1, 2],\n  \"a\": \"<x>\" }";
  Frame clear;
  clear.V = 2;
  // The blanks around null must be trimmed before it is recognised. A null spec is sent only
  // together with the confirmation; the two cases after this one take one half away each, and
  // neither half is sent alone.
  clear.ThemeSpec = " null ";
  clear.ConfirmClearThemeSpec = true;
  Frame nullWithoutConfirm = clear;
  nullWithoutConfirm.ConfirmClearThemeSpec = false;
  Frame confirmAlone;
  confirmAlone.V = 2;
  confirmAlone.ConfirmClearThemeSpec = true;
  Frame badSpec;
  badSpec.V = 2;
  badSpec.ThemeSpec = "{\"a\":";
  badSpec.ConfirmClearThemeSpec = true;

  // The unknown version 7 becomes 1. The label has 22 + 3 = 25 bytes, and a cut at 24 would split
  // the euro sign, so the whole character goes and 22 bytes stay. The window label has 23 + 2 = 25
  // bytes and shrinks to 23 for the same reason. The id is lowercased and cut from 33 to 32 bytes.
  Frame limits;
  limits.V = 7;
  limits.Provider = std::string(40, 'p');
  limits.Label = std::string(22, 'l') + "\xe2\x82\xac";  // euro sign at bytes 23..25
  limits.UsageSlots = {W(std::string(33, 'I'), std::string(23, 'x') + "\xc3\xa9", 5, 0)};

  Case cases[] = {
      {"empty frame keeps only the version", Frame{}, "{\"v\":1}\n"},
      {"full version 2",
       full,
       "{\"v\":2,\"provider\":\"codex\",\"label\":\"Codex\",\"session\":42,\"resetSecs\":3600,"
       "\"usageMode\":\"remaining\",\"usageWindows\":[{\"id\":\"session\",\"label\":\"5h\",\"percent\":42,"
       "\"resetSecs\":3600},{\"id\":\"weekly\",\"label\":\"Week\",\"percent\":0,\"resetSecs\":86400},"
       "{\"id\":\"extra\",\"label\":\"extra\",\"percent\":7,\"resetSecs\":0}],\"providerSlots\":[{\"id\":\"claude\","
       "\"label\":\"Claude\",\"percent\":10,\"resetSecs\":0},{\"id\":\"gemini\",\"label\":\"Gemini\",\"percent\":20,"
       "\"resetSecs\":0}],\"time\":\"14:05\",\"date\":\"Wed 16\",\"clockSchedule\":{\"currentOffsetMinutes\":60,"
       "\"transitionEpoch\":1774746000,\"offsetMinutes\":120,\"followingTransitionEpoch\":1792890000,"
       "\"followingOffsetMinutes\":60},\"sessionTokens\":1200,\"totalTokens\":99000,\"tokenTotalsKnown\":true,"
       "\"activity\":\"coding\",\"activityTtlSecs\":90,\"theme\":\"classic\",\"update\":{\"available\":true,"
       "\"latestVersion\":\"1.4.0\",\"status\":\"ready\"}}\n"},
      {"version 1 sends two slots and no provider slots",
       v1,
       "{\"v\":1,\"provider\":\"codex\",\"label\":\"Codex\",\"session\":42,\"resetSecs\":3600,"
       "\"usageMode\":\"remaining\",\"usageSlots\":[{\"id\":\"session\",\"label\":\"5h\",\"percent\":42,"
       "\"resetSecs\":3600},{\"id\":\"weekly\",\"label\":\"Week\",\"percent\":0,\"resetSecs\":86400}],"
       "\"time\":\"14:05\",\"date\":\"Wed 16\",\"clockSchedule\":{\"currentOffsetMinutes\":60,"
       "\"transitionEpoch\":1774746000,\"offsetMinutes\":120,\"followingTransitionEpoch\":1792890000,"
       "\"followingOffsetMinutes\":60},\"sessionTokens\":1200,\"totalTokens\":99000,\"tokenTotalsKnown\":true,"
       "\"activity\":\"coding\",\"activityTtlSecs\":90,\"theme\":\"classic\",\"update\":{\"available\":true,"
       "\"latestVersion\":\"1.4.0\",\"status\":\"ready\"}}\n"},
      {"html and separator escapes",
       escapes,
       "{\"v\":2,\"label\":\"\\u003ca\\u0026b\\u003e\",\"error\":\"line\\u2028sep \\\"q\\\" \\u0001\"}\n"},
      {"theme spec embedded compacted in its own key order",
       spec,
       "{\"v\":2,\"themeSpec\":{\"z\":[1,2],\"a\":\"\\u003cx\\u003e\"}}\n"},
      {"clearing frame", clear, "{\"v\":2,\"themeSpec\":null,\"confirmClearThemeSpec\":true}\n"},
      {"null spec without confirmation is dropped", nullWithoutConfirm, "{\"v\":2}\n"},
      {"confirmation without spec is dropped", confirmAlone, "{\"v\":2}\n"},
      {"invalid spec is dropped with its confirmation", badSpec, "{\"v\":2}\n"},
      {"byte limits cut at character boundaries",
       limits,
       "{\"v\":1,\"provider\":\"" + std::string(32, 'p') + "\",\"label\":\"" + std::string(22, 'l') +
           "\",\"session\":5,\"weeklyUnavailable\":true,\"usageSlots\":[{\"id\":\"" + std::string(32, 'i') +
           "\",\"label\":\"" + std::string(23, 'x') + "\",\"percent\":5,\"resetSecs\":0}]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.in), c.want) << c.name;
}

// Version 9 and session 300 pass through unchanged, so callers of MarshalNormalizedLine must have
// normalized the frame themselves.
TEST(FrameMarshalTest, NormalizedLineDoesNotNormalizeAndReportsWriterErrors) {
  Frame f;
  f.V = 9;
  f.Session = 300;
  EXPECT_EQ(*MarshalNormalizedLine(f), "{\"v\":9,\"session\":300}\n");

  // MarshalLine would drop this broken spec while normalizing. Without that step it reaches the
  // writer, which returns an error instead of emitting a damaged line.
  f.ThemeSpec = "{broken";
  auto line = MarshalNormalizedLine(f);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().Message(), "json: invalid raw JSON value");
}

TEST(FrameNormalizeTest, VersionAndClamps) {
  for (int64_t v : {0, 3, -1}) EXPECT_EQ(Normalize(Frame{.V = v}).V, 1) << v;
  Frame f{.V = 2, .Session = -3, .Weekly = 101, .ResetSec = -8};
  f.SessionTokens = -1;
  f.WeekTokens = -2;
  f.TotalTokens = -3;
  Frame n = Normalize(f);
  EXPECT_EQ(n.Session, 0);
  EXPECT_EQ(n.Weekly, 100);
  EXPECT_EQ(n.ResetSec, 0);
  // Without clamping the sum would be -1 - 2 - 3 = -6.
  EXPECT_EQ(n.SessionTokens + n.WeekTokens + n.TotalTokens, 0);
  // Fields the device reads as given stay untouched.
  f.ResetAgeSec = -5;
  f.ResetSource = "Odd Source";
  f.ActivityTTLSec = -7;
  f.Error = "  keep  ";
  n = Normalize(f);
  EXPECT_EQ(n.ResetAgeSec, -5);
  EXPECT_EQ(n.ResetSource, "Odd Source");
  EXPECT_EQ(n.ActivityTTLSec, -7);
  EXPECT_EQ(n.Error, "  keep  ");
}

// The flat session, weekly and reset fields are derived from the window list. A known name wins
// over position: "session" at index 1 gives 22 although "primary" stands first. Position counts
// when no id is known, and there the countdowns 0, 70 and 80 give a flat reset of 70. In the last
// row the window with a blank id is dropped first, so its 99 and 500 leave no trace.
TEST(FrameNormalizeTest, LegacyProjectionFromWindows) {
  struct Case {
    const char* name;
    std::vector<UsageWindow> windows;
    int64_t session, weekly, reset;
    bool sessionUnavailable, weeklyUnavailable;
  } cases[] = {
      {"names are tried in order over the whole list",
       {W("primary", "P", 11, 0), W("session", "S", 22, 0), W("secondary", "2", 33, 0)}, 22, 33, 0, false, false},
      {"unknown ids fall back to the first two", {W("a", "A", 5, 0), W("b", "B", 6, 70), W("c", "C", 7, 80)}, 5, 6,
       70, false, false},
      {"one unknown window has no weekly", {W("a", "A", 5, 0)}, 5, 0, 0, false, true},
      {"weekly alone has no session", {W("x", "X", 9, 0), W("weekly", "W", 44, 0)}, 0, 44, 0, true, false},
      {"dropped windows do not count", {W(" ", "", 99, 500), W("Weekly", "", 12, 0)}, 0, 12, 0, true, false},
  };
  for (const auto& c : cases) {
    // The flat fields start with values that appear in no expected result, so a field the
    // projection failed to overwrite would show as 77 or 999.
    Frame f{.V = 2, .Session = 77, .Weekly = 77, .ResetSec = 999};
    f.UsageWindows = c.windows;
    Frame n = Normalize(f);
    EXPECT_EQ(n.Session, c.session) << c.name;
    EXPECT_EQ(n.Weekly, c.weekly) << c.name;
    EXPECT_EQ(n.ResetSec, c.reset) << c.name;
    EXPECT_EQ(n.SessionUnavailable, c.sessionUnavailable) << c.name;
    EXPECT_EQ(n.WeeklyUnavailable, c.weeklyUnavailable) << c.name;
  }
}

// With no windows there is nothing to project from, so the flat numbers and the unavailable flag
// given by the caller must survive.
TEST(FrameNormalizeTest, WindowsWithoutProjectionKeepFlatFields) {
  Frame f{.V = 2, .Session = 40, .Weekly = 50, .ResetSec = 60, .SessionUnavailable = true};
  Frame n = Normalize(f);
  EXPECT_EQ(n.Session, 40);
  EXPECT_EQ(n.Weekly, 50);
  EXPECT_EQ(n.ResetSec, 60);
  EXPECT_TRUE(n.SessionUnavailable);
  EXPECT_TRUE(n.UsageWindows.empty());
}

// Version 2 moves windows given as UsageSlots over to UsageWindows and empties the old list. The
// label takes the id after trimming and lowercasing, hence "session" and not " Session ".
TEST(FrameNormalizeTest, BlankLabelTakesTheId) {
  Frame f{.V = 2};
  f.UsageSlots = {W(" Session ", "  ", 30, 0)};
  Frame n = Normalize(f);
  ASSERT_EQ(n.UsageWindows.size(), 1u);
  EXPECT_EQ(n.UsageWindows[0], W("session", "session", 30, 0));
  EXPECT_TRUE(n.UsageSlots.empty());
}

// Normalizing a version 1 frame twice can change it. The first pass sees three windows and finds
// "session" by name, giving 30, then keeps only a and b as slots. The second pass sees just those
// two unknown ids and goes by position, giving 10 and 20. An already normalized frame should
// therefore be encoded with MarshalNormalizedLine.
TEST(FrameNormalizeTest, VersionOneNormalizedTwiceRereadsItsSlots) {
  Frame f{.V = 1};
  f.UsageWindows = {W("a", "A", 10, 0), W("b", "B", 20, 0), W("session", "S", 30, 0)};
  Frame once = Normalize(f);
  EXPECT_EQ(once.Session, 30);
  EXPECT_EQ(once.Weekly, 0);
  ASSERT_EQ(once.UsageSlots.size(), 2u);
  Frame twice = Normalize(once);
  EXPECT_EQ(twice.Session, 10);
  EXPECT_EQ(twice.Weekly, 20);
}

// Offsets run from -720 to 840 minutes, and 20, 125 and 61 fail although they lie in that range.
// The earliest accepted transition is 1735689600. An offset given without its epoch is rejected,
// and the following transition must be strictly later than the first, so an equal epoch fails and
// one second more passes.
TEST(FrameNormalizeTest, ClockScheduleValidity) {
  struct Case {
    ClockSchedule cs;
    bool valid;
  } cases[] = {
      {{330, 0, 0, 0, 0}, true},
      {{20, 0, 0, 0, 0}, false},
      {{-720, 0, 0, 0, 0}, true},
      {{-735, 0, 0, 0, 0}, false},
      {{840, 0, 0, 0, 0}, true},
      {{855, 0, 0, 0, 0}, false},
      {{0, 0, 60, 0, 0}, false},
      {{60, 1735689600, 120, 0, 0}, true},
      {{60, 1735689599, 120, 0, 0}, false},
      {{60, 1735689600, 125, 0, 0}, false},
      {{60, 1735689600, 120, 0, 60}, false},
      {{60, 1735689600, 120, 1735689600, 60}, false},
      {{60, 1735689600, 120, 1735689601, 60}, true},
      {{60, 1735689600, 120, 1735689601, 61}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidClockSchedule(c.cs), c.valid) << c.cs.CurrentOffsetMinutes << " " << c.cs.TransitionEpoch << " "
                                                 << c.cs.FollowingTransitionEpoch;
    // An invalid schedule is removed as a whole and the rest of the frame is kept.
    Frame f{.V = 2};
    f.NextClockTransition = c.cs;
    EXPECT_EQ(Normalize(f).NextClockTransition.has_value(), c.valid);
  }
}

// Activity words are trimmed and lowercased, then kept or dropped whole: 31 bytes pass, 32 give an
// empty string and not a shortened word. One character outside the accepted set, such as "!" or an
// accented letter, also empties the field.
TEST(FrameNormalizeTest, ActivityAndUsageModeWords) {
  struct Case {
    std::string activity, wantActivity;
  } activities[] = {
      {" Coding ", "coding"}, {"coding!", ""}, {std::string(32, 'a'), ""}, {std::string(31, 'a'), std::string(31, 'a')},
      {"deep_work-2", "deep_work-2"}, {"", ""}, {"r\xc3\xa9sum\xc3\xa9", ""},
  };
  for (const auto& c : activities) {
    Frame f{.V = 2};
    f.Activity = c.activity;
    EXPECT_EQ(Normalize(f).Activity, c.wantActivity) << c.activity;
  }
  for (auto [in, want] : {std::pair{"USED", "used"}, {" remaining", "remaining"}, {"left", ""}}) {
    Frame f{.V = 2};
    f.UsageMode = in;
    EXPECT_EQ(Normalize(f).UsageMode, want) << in;
  }
}

// A fixed current time makes each age an exact number of seconds, independent of when the tests
// run.
class ResetTrustTest : public ::testing::Test {
 protected:
  const glowdeck::Time now_ = FromUnix(1790000000);
};

// Six hours are 21600 s, past the 18000 s for which a reading is trusted. The countdowns are all
// cleared, even the session's, which would still have 30000 - 21600 = 8400 s to run.
TEST_F(ResetTrustTest, OldObservationIsStaleAndLosesCountdowns) {
  Frame f{.V = 2, .Provider = "codex"};
  f.UsageWindows = {W("session", "5h", 40, 30000), W("weekly", "Week", 10, 90000)};
  Frame got = ApplyResetTrust(f, now_ - hours(6), now_, true);
  EXPECT_EQ(got.ResetAgeSec, 21600);
  EXPECT_EQ(got.ResetTrustSec, 0);
  EXPECT_EQ(got.ResetTrust, "stale");
  EXPECT_EQ(got.ResetSource, "codex");
  EXPECT_EQ(got.ResetSec, 0);
  for (const auto& w : got.UsageWindows) EXPECT_EQ(w.ResetSec, 0) << w.ID;
}

// The age of 600.9 s is cut to 600, so 18000 - 600 = 17400 s of trust remain. The windows drop to
// 3600 - 600 = 3000 and, as 90 - 600 would be negative, to 0; provider slots age the same way,
// 7200 to 6600. Because a countdown survives, the reading is "offline" and not "stale", although
// it is not live.
TEST_F(ResetTrustTest, CountdownsAgeAndSurvive) {
  Frame f{.V = 2, .Provider = "Claude", .ResetSec = 100};
  f.UsageWindows = {W("session", "5h", 40, 3600), W("weekly", "Week", 10, 90)};
  f.ProviderSlots = {W("codex", "Codex", 3, 7200)};
  Frame got = ApplyResetTrust(f, now_ - seconds(600) - milliseconds(900), now_, false);
  EXPECT_EQ(got.ResetAgeSec, 600);
  EXPECT_EQ(got.ResetTrustSec, 17400);
  EXPECT_EQ(got.ResetTrust, "offline");
  EXPECT_EQ(got.ResetSource, "claude");
  EXPECT_EQ(got.UsageWindows[0].ResetSec, 3000);
  EXPECT_EQ(got.UsageWindows[1].ResetSec, 0);
  EXPECT_EQ(got.ProviderSlots[0].ResetSec, 6600);
  // The flat countdown follows the first window that still counts down.
  EXPECT_EQ(got.ResetSec, 3000);
}

// Ten minutes use up the 300 s countdown. Having lost its only countdown, the frame turns stale
// and its trust drops to 0, even though the reading is live and well inside the 18000 s.
TEST_F(ResetTrustTest, ExpiredOnlyCountdownMakesTheFrameStale) {
  Frame f{.V = 2, .Provider = "codex", .ResetSec = 300};
  Frame got = ApplyResetTrust(f, now_ - minutes(10), now_, true);
  EXPECT_EQ(got.ResetSec, 0);
  EXPECT_EQ(got.ResetTrust, "stale");
  EXPECT_EQ(got.ResetTrustSec, 0);
  EXPECT_EQ(got.ResetAgeSec, 600);
}

// A frame that never had a countdown can still be live, but it needs a live reading, available
// usage, a known observation time and a usable source key. Each stale row takes away one of these.
TEST_F(ResetTrustTest, FrameWithoutCountdowns) {
  struct Case {
    const char* name;
    bool live, unavailable;
    glowdeck::Time observed;
    std::string provider, want;
  } cases[] = {
      {"live reading", true, false, now_ - minutes(1), "claude", "live"},
      {"offline reading without countdown", false, false, now_ - minutes(1), "claude", "stale"},
      {"usage unavailable", true, true, now_ - minutes(1), "claude", "stale"},
      {"never observed", true, false, glowdeck::Time{}, "claude", "stale"},
      {"no usable source key", true, false, now_ - minutes(1), "bad provider", "stale"},
  };
  for (const auto& c : cases) {
    Frame f{.V = 2, .Provider = c.provider, .UsageUnavailable = c.unavailable};
    Frame got = ApplyResetTrust(f, c.observed, now_, c.live);
    EXPECT_EQ(got.ResetTrust, c.want) << c.name;
  }
  Frame live = ApplyResetTrust(Frame{.V = 2, .Provider = "claude"}, now_ - minutes(1), now_, true);
  EXPECT_EQ(live.ResetSource, "claude");
  EXPECT_EQ(live.ResetAgeSec, 60);
  EXPECT_EQ(live.ResetTrustSec, 17940);
}

// An observation 30 s ahead of the clock counts as age 0, so the countdown stays at 50 and does
// not grow to 80. A source that is already set is kept and not replaced by the provider name.
TEST_F(ResetTrustTest, FutureObservationAndKeptSource) {
  Frame f{.V = 2, .Provider = "codex", .ResetSec = 50, .ResetSource = "codex:serve"};
  Frame got = ApplyResetTrust(f, now_ + seconds(30), now_, true);
  EXPECT_EQ(got.ResetAgeSec, 0);
  EXPECT_EQ(got.ResetSec, 50);
  EXPECT_EQ(got.ResetSource, "codex:serve");
  EXPECT_EQ(got.ResetTrust, "live");
}

// Provider and source are lowercased and joined with a colon; an empty provider, a blank inside or
// a non-ASCII byte gives an empty key. Keys may hold 31 bytes. A longer one keeps its first 18
// bytes and gets a dash and 12 hash digits, 18 + 1 + 12 = 31, so long sources with the same
// beginning can still be told apart.
TEST(ResetSourceKeyTest, Keys) {
  struct Case {
    std::string provider, source, want;
  } cases[] = {
      {"Codex", "serve", "codex:serve"},
      {" claude ", "", "claude"},
      {"", "serve", ""},
      {"codex", "a b", ""},
      {"codex", "caf\xc3\xa9", ""},
      {"codex", "tallymeter-dashboard-serv", "codex:tallymeter-dashboard-serv"},  // 31 bytes
      {"codex", "tallymeter-dashboard-serve", "codex:tallymeter-d-5edbc0fe9b4f"},  // 32 bytes, hashed
      {"Claude", "0123456789ABCDEF0123456789abcdef", "claude:0123456789a-49b22dff49ca"},
  };
  for (const auto& c : cases) {
    std::string got = ResetSourceKey(c.provider, c.source);
    EXPECT_EQ(got, c.want) << c.provider << "|" << c.source;
    EXPECT_LE(got.size(), 31u);
  }
}

// The reader rejects an overlong window where Normalize would cut it. Bytes are counted on the
// decoded text before trimming: five euro signs after ten letters are 15 characters but 10 + 5 * 3
// = 25 bytes, one over the label limit.
TEST(FrameReadTest, WindowLengthLimitsRejectTheFrame) {
  struct Case {
    const char* name;
    std::string window;
    std::string wantError;
  } cases[] = {
      {"id of 33 bytes", "{\"id\":\"" + std::string(33, 'a') + "\",\"label\":\"x\"}",
       "usage window id exceeds 32 UTF-8 bytes"},
      {"label of 25 bytes", "{\"id\":\"a\",\"label\":\"" + std::string(25, 'x') + "\"}",
       "usage window label exceeds 24 UTF-8 bytes"},
      {"blanks count before trimming", "{\"id\":\"a\",\"label\":\" " + std::string(24, 'x') + "\"}",
       "usage window label exceeds 24 UTF-8 bytes"},
      {"bytes, not characters", "{\"id\":\"a\",\"label\":\"" + std::string(10, 'x') + "\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\"}",
       "usage window label exceeds 24 UTF-8 bytes"},
      {"limits themselves pass", "{\"id\":\"" + std::string(32, 'a') + "\",\"label\":\"" + std::string(24, 'x') + "\"}",
       ""},
  };
  for (const auto& c : cases) {
    for (const char* key : {"usageWindows", "usageSlots", "providerSlots"}) {
      // A good window comes first, so the limits must be checked beyond the first element, and one
      // bad window fails the entire frame.
      auto f = ParseFrame(std::string("{\"v\":2,\"") + key + "\":[{\"id\":\"ok\",\"label\":\"ok\"}," + c.window + "]}");
      if (c.wantError.empty()) {
        EXPECT_TRUE(f.has_value()) << c.name << " in " << key;
      } else {
        ASSERT_FALSE(f.has_value()) << c.name << " in " << key;
        EXPECT_EQ(f.error().Message(), c.wantError) << c.name << " in " << key;
      }
    }
  }
}

// The line is compared with the normalized frame because MarshalLine normalizes before writing.
// The spec is already compact, so its text comes back byte for byte, and the angle brackets in the
// error are escaped on the way out and restored on reading.
TEST(FrameReadTest, RoundTripsMarshalledLines) {
  Frame f{.V = 2, .Provider = "codex", .Label = "Codex", .ResetTrust = "live"};
  f.UsageWindows = {W("session", "5h", 42, 3600), W("weekly", "Week", 12, 86400)};
  f.ProviderSlots = {W("claude", "Claude", 10, 0)};
  f.NextClockTransition = ClockSchedule{60, 0, 0, 0, 0};
  f.Update = UpdateState{.Available = false, .Status = "idle"};
  f.ThemeSpec = "{\"v\":1,\"items\":[]}";
  f.Error = "<no usage>";
  Frame want = Normalize(f);
  auto back = ParseFrame(*MarshalLine(f));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, want);
}

// The spec is held as raw text: outer blanks go, while inner spacing and number spellings such as
// 2.50 and 1e2 stay. Writing it again removes the spacing but must not reformat the numbers.
TEST(FrameReadTest, ThemeSpecKeepsItsTextAndNull) {
  auto f = ParseFrame("{\"v\":2,\"themeSpec\": {\"z\": 1, \"a\": [2.50, 1e2]} ,\"confirmClearThemeSpec\":false}\n");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->ThemeSpec, "{\"z\": 1, \"a\": [2.50, 1e2]}");
  EXPECT_EQ(Line(*f), "{\"v\":2,\"themeSpec\":{\"z\":1,\"a\":[2.50,1e2]}}\n");

  // An explicit null is stored as the text "null", which keeps it apart from a missing spec;
  // otherwise a clearing frame could not be read and sent on.
  auto clear = ParseFrame("{\"v\":2,\"ThemeSpec\":null,\"confirmClearThemeSpec\":true}");
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(clear->ThemeSpec, "null");
  EXPECT_EQ(Line(*clear), "{\"v\":2,\"themeSpec\":null,\"confirmClearThemeSpec\":true}\n");
}

// Keys match regardless of case, in nested objects too. A null leaves the field at its default,
// and unknown keys are skipped without an error.
TEST(FrameReadTest, NamesFoldAndNullsLeaveFieldsEmpty) {
  auto f = ParseFrame(
      "{\"V\":2,\"PROVIDER\":\"codex\",\"label\":null,\"clockSchedule\":null,\"update\":{\"Available\":true},"
      "\"unknown\":[1,2]}");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->V, 2);
  EXPECT_EQ(f->Provider, "codex");
  EXPECT_EQ(f->Label, "");
  EXPECT_FALSE(f->NextClockTransition.has_value());
  ASSERT_TRUE(f->Update.has_value());
  EXPECT_TRUE(f->Update->Available);
}

// A fraction does not fit an integer field, and a top-level array or null is not a frame, so these
// fail just like truncated text. The message names the field and its type.
TEST(FrameReadTest, WrongTypesFail) {
  for (const char* text : {"{\"session\":\"40\"}", "{\"usageWindows\":{}}", "{\"update\":true}",
                           "{\"usageSlots\":[{\"percent\":1.5}]}", "[]", "null", "{\"v\":"}) {
    EXPECT_FALSE(ParseFrame(text).has_value()) << text;
  }
  EXPECT_EQ(ParseFrame("{\"session\":\"40\"}").error().Message(),
            "json: cannot unmarshal string into field session of type int64");
}

}  // namespace
}  // namespace glowdeck::protocol
