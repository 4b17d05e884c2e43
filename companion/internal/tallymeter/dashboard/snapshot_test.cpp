/*
 * Checks how the two JSON replies of the local server are decoded and then merged into one
 * normalized provider. DecodeSnapshot yields providers with their windows, DecodeUsage yields
 * metadata about such windows, and NormalizeProvider keeps a window only when the metadata backs
 * it. The decoder tests feed in literal bodies and look at the records or the refusal. Most
 * normalizer tests go through NormalizeOne, which runs both decoders and the merge, so a decoding
 * change can also fail them. The tests share no state, and many are tables whose rows name the
 * failing case.
 */
#include "tallymeter/dashboard/snapshot.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace glowdeck::tallymeter::dashboard {
namespace {

// A body may be a list, an object holding a list, or a single entry, and a bare null counts as an
// empty list. A single entry needs a provider that is not blank, and a "providers" member that is
// null is refused although a bare null is not. One member of the wrong type, such as a text for
// "primary", refuses the whole body.
TEST(DecodeUsageTest, AcceptsTheThreeShapes) {
  struct Case {
    const char* body;
    int entries;  // -1: refused
  };
  const Case cases[] = {
      {"[]", 0},
      {"null", 0},
      {R"({"providers": []})", 0},
      {R"({"provider": "codex", "usage": {}})", 1},
      {R"([{"provider":"codex"},{"provider":"claude"}])", 2},
      {R"({"Providers": [{"provider":"codex"}]})", 1},
      {R"({"provider": "  "})", -1},
      {R"({"providers": null})", -1},
      {R"("codex")", -1},
      {"not json", -1},
      {R"({"provider": "codex", "usage": {"primary": "x"}})", -1},
  };
  for (const auto& c : cases) {
    auto got = DecodeUsage(c.body);
    if (c.entries < 0) {
      ASSERT_FALSE(got.has_value()) << c.body;
      // Broken JSON and well-formed JSON of the wrong shape give the same message, so callers
      // cannot tell them apart by its text.
      EXPECT_EQ("unexpected dashboard usage payload", got.error().Message()) << c.body;
    } else {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(static_cast<size_t>(c.entries), got->size()) << c.body;
    }
  }
}

TEST(DecodeUsageTest, ReadsMetadataWithEitherSpellingAndAnyLetterCase) {
  auto list = DecodeUsage(R"([{"Provider":"Codex","error":{"message":"x"},"usage":{
      "primary":{"window_minutes":300,"resetAt":"2026-01-01T05:00:00+01:00","usageKnown":false},
      "EXTRARATEWINDOWS":[{"name":"five_hour","window":{"windowMinutes":60,"is_informational":true},"usageKnown":true}]}}])")
                  .value();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("Codex", list[0].Provider);
  // The error member is kept as its raw JSON text, not parsed into a message.
  EXPECT_EQ(R"({"message":"x"})", list[0].Error);
  const auto& primary = list[0].Usage.Primary.value();
  // The two spellings fill separate fields: window_minutes sets only WindowMinutesSnake and leaves
  // WindowMinutes empty, so code reading a length has to look at both.
  EXPECT_EQ(300, primary.WindowMinutesSnake.value());
  EXPECT_FALSE(primary.WindowMinutes.has_value());
  // The offset is applied: 05:00 at +01:00 is 04:00 UTC, which is 1767225600 (midnight) + 14400 =
  // 1767240000.
  EXPECT_EQ(FromUnix(1767240000), primary.ResetAt.value());
  EXPECT_EQ(false, primary.UsageKnown.value());
  ASSERT_EQ(1u, list[0].Usage.ExtraRateWindows.size());
  EXPECT_TRUE(list[0].Usage.ExtraRateWindows[0].Window.IsInformationalSnake);
  EXPECT_EQ(true, list[0].Usage.ExtraRateWindows[0].UsageKnown.value());

  // The lookup ignores case and surrounding blanks, so " codex " finds the entry stored as
  // "Codex", whose own spelling is left unchanged.
  auto found = UsageForProvider(list, " codex ");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(UsageForProvider(list, "claude").has_value());
}

TEST(DecodeUsageTest, ErrorMembersKeepTheirBytesInEveryShape) {
  // "{ }" is an error written with blanks inside; only "{}" and null are none.
  struct Case {
    const char* body;
    const char* error;
    bool isError;
  };
  // The same member is read through a list, a wrapper object, a wrapper in capitals and a single
  // entry, since each shape must preserve the blanks. Only blanks inside the braces count: in the
  // third row the one before the brace is not part of the value. A null becomes an empty text
  // while {} stays "{}", yet neither is an error.
  const Case cases[] = {
      {R"([{"provider":"codex","error":{ }}])", "{ }", true},
      {R"({"providers":[{"provider":"codex","error":{ }}]})", "{ }", true},
      {R"({"PROVIDERS":[ {"provider":"codex","error": {  } } ]})", "{  }", true},
      {R"({"provider":"codex","error":{ }})", "{ }", true},
      {R"([{"provider":"codex","error":{}}])", "{}", false},
      {R"({"provider":"codex","error":null})", "", false},
  };
  for (const auto& c : cases) {
    auto list = DecodeUsage(c.body);
    ASSERT_TRUE(list.has_value()) << c.body;
    ASSERT_EQ(1u, list->size()) << c.body;
    EXPECT_EQ(c.error, (*list)[0].Error) << c.body;
    EXPECT_EQ(c.isError, HasProviderError((*list)[0].Error)) << c.body;
  }
}

TEST(DecodeSnapshotTest, ProviderErrorWithBlanksInsideMakesItUnavailable) {
  auto snapshot = DecodeSnapshot(R"({"schemaVersion":1,"providers":[{"id":"codex","error":{ },
      "windows":[{"kind":"session","label":"5h","usedPercent":40}]}]})")
                      .value();
  EXPECT_EQ("{ }", snapshot.Providers[0].Error);
  auto usage = DecodeUsage(R"({"provider":"codex","usage":{"primary":{}}})").value();
  // The metadata has a "primary" entry that would confirm the session window, so the snapshot's
  // own error is the only reason left for the provider to be unavailable.
  EXPECT_TRUE(NormalizeProvider(snapshot.Providers[0], usage[0]).Unavailable);
}

// A schema version of 0 is refused even with a valid provider list, and null is refused here
// although DecodeUsage accepts it. An empty provider list under version 1 is a valid answer, not a
// failure.
TEST(DecodeSnapshotTest, RefusesEmptySchemaZeroAndWrongTypes) {
  EXPECT_EQ("unexpected dashboard usage payload",
            DecodeSnapshot(R"({"schemaVersion": 0, "providers": []})").error().Message());
  EXPECT_EQ("unexpected dashboard usage payload", DecodeSnapshot("null").error().Message());
  auto empty = DecodeSnapshot(R"({"schemaVersion": 1, "providers": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Providers.empty());
  EXPECT_FALSE(DecodeSnapshot(R"({"schemaVersion": 1, "providers": "codex"})").has_value());
  EXPECT_FALSE(DecodeSnapshot(R"({"schemaVersion": 1, "generatedAt": "yesterday"})").has_value());
  EXPECT_FALSE(DecodeSnapshot("{").has_value());

  auto s = DecodeSnapshot(R"({"SchemaVersion":2,"generatedAt":"2026-01-01T00:00:00.5Z","staleAfterSeconds":90,
      "providers":[{"id":"codex","name":"Codex","error":null,"windows":[{"kind":"session","label":"5h",
      "usedPercent":12.5,"resetAt":"2026-01-01T01:00:00Z"}],"updatedAt":"2026-01-01T00:00:00Z"}]})")
               .value();
  EXPECT_EQ(2, s.SchemaVersion);
  // The fraction survives decoding: .5 s arrives as 500000000 ns next to the whole seconds.
  EXPECT_EQ(FromUnix(1767225600, 500000000), s.GeneratedAt.value());
  EXPECT_EQ(90, s.StaleAfterSeconds);
  ASSERT_EQ(1u, s.Providers.size());
  EXPECT_EQ("", s.Providers[0].Error);
  EXPECT_EQ(12.5, s.Providers[0].Windows[0].UsedPercent.value());
  // A percentage missing from the body stays empty instead of becoming 0, so it can't be mistaken
  // for a real reading.
  EXPECT_FALSE(s.Providers[0].Windows[0].RemainingPercent.has_value());
}

// A null element of a record list reads as an absent (zero) record, as the
// inventory reader reads one; it does not refuse the whole answer.
TEST(DecodeSnapshotTest, NullElementsOfListsReadAsAbsentRecords) {
  auto s = DecodeSnapshot(R"({"schemaVersion":1,"providers":[null,{"id":"codex","windows":[null,{"kind":"session"}]}]})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(2u, s->Providers.size());
  EXPECT_EQ("", s->Providers[0].ID);
  // The null still takes up its place in the list, so the session window stays at index 1.
  ASSERT_EQ(2u, s->Providers[1].Windows.size());
  EXPECT_EQ("", s->Providers[1].Windows[0].Kind);
  EXPECT_EQ("session", s->Providers[1].Windows[1].Kind);

  auto usage = DecodeUsage(R"([null,{"provider":"codex","usage":{"extra":[null]}}])");
  ASSERT_TRUE(usage.has_value());
  ASSERT_EQ(2u, usage->size());
  EXPECT_EQ("codex", (*usage)[1].Provider);
  EXPECT_EQ(1u, (*usage)[1].Usage.Extra.size());
}

// A provider with one window of the given kind and the given metadata.
NormalizedProvider NormalizeOne(const char* window, const char* usage) {
  // The id is padded with blanks so that callers also see it trimmed. The window text is pasted
  // into the array as it is, so it may hold several objects separated by commas.
  auto snapshot = DecodeSnapshot(std::string(R"({"schemaVersion":1,"providers":[{"id":" codex ","windows":[)") +
                                 window + "]}]}")
                      .value();
  auto list = DecodeUsage(usage).value();
  // The first usage entry is taken by position, without UsageForProvider, so its provider name
  // plays no part in these tests. An empty list stands for a provider without metadata.
  return NormalizeProvider(snapshot.Providers[0], list.empty() ? UsageProvider{} : list[0]);
}

TEST(NormalizeProviderTest, KeepsOnlyWindowsTheMetadataConfirms) {
  struct Case {
    const char* name;
    const char* window;
    const char* usage;
    bool kept;
  };
  // Kind and label are padded, and the kind capitalized, because the checks below expect "session"
  // and "5h" from them.
  const char* kSession = R"({"kind":" Session ","label":" 5h ","usedPercent":40})";
  // A session window is looked up under "primary", so metadata under "secondary" does not confirm
  // it. Other kinds are matched to the named entries: the title "Opus" matches kind "opus", but a
  // label never does. An error of "" still counts as one, unlike null and {}.
  const Case cases[] = {
      {"confirmed", kSession, R"({"provider":"codex","usage":{"primary":{}}})", true},
      {"no metadata", kSession, R"({"provider":"codex","usage":{"secondary":{}}})", false},
      {"usage unknown", kSession, R"({"provider":"codex","usage":{"primary":{"usageKnown":false}}})", false},
      {"synthetic", kSession, R"({"provider":"codex","usage":{"primary":{"isSyntheticPlaceholder":true}}})", false},
      {"informational", kSession, R"({"provider":"codex","usage":{"primary":{"is_informational":true}}})", false},
      {"only remaining", R"({"kind":"session","label":"5h","remainingPercent":60})",
       R"({"provider":"codex","usage":{"primary":{}}})", false},
      {"blank label", R"({"kind":"session","label":" ","usedPercent":1})",
       R"({"provider":"codex","usage":{"primary":{}}})", false},
      {"named entry's own usageKnown", R"({"kind":"opus","label":"Opus","usedPercent":1})",
       R"({"provider":"codex","usage":{"extra":[{"title":"Opus","usageKnown":false}]}})", false},
      {"window's usageKnown wins", R"({"kind":"opus","label":"Opus","usedPercent":1})",
       R"({"provider":"codex","usage":{"extra":[{"title":"Opus","usageKnown":false,"window":{"usageKnown":true}}]}})",
       true},
      {"label is never a key", R"({"kind":"opus","label":"Opus","usedPercent":1})",
       R"({"provider":"codex","usage":{"extra":[{"label":"opus"}]}})", false},
      {"error null", kSession, R"({"provider":"codex","error":null,"usage":{"primary":{}}})", true},
      {"error {}", kSession, R"({"provider":"codex","error":{},"usage":{"primary":{}}})", true},
      {"error blank text", kSession, R"({"provider":"codex","error":"","usage":{"primary":{}}})", false},
      {"error object", kSession, R"({"provider":"codex","error":{"message":"x"},"usage":{"primary":{}}})", false},
  };
  for (const auto& c : cases) {
    auto p = NormalizeOne(c.window, c.usage);
    EXPECT_EQ("codex", p.ID) << c.name;
    EXPECT_EQ(c.kept ? 1u : 0u, p.Windows.size()) << c.name;
    // Each row has a single window, so dropping it leaves none, and a provider without windows is
    // unavailable.
    EXPECT_EQ(!c.kept, p.Unavailable) << c.name;
  }
  auto kept = NormalizeOne(kSession, R"({"provider":"codex","usage":{"primary":{"windowMinutes":300,
      "resetsAt":"2026-01-01T05:00:00Z","resetAt":"2026-01-01T06:00:00Z"}}})");
  ASSERT_EQ(1u, kept.Windows.size());
  EXPECT_EQ("session", kept.Windows[0].ID);
  EXPECT_EQ("5h", kept.Windows[0].Label);
  EXPECT_EQ(300, kept.Windows[0].WindowMinutes.value());
  // The window's own reset is missing: the metadata's resetsAt stands in.
  EXPECT_EQ(FromUnix(1767243600), kept.Windows[0].ResetAt.value());
}

// Here the error is a plain text rather than an object. The window is otherwise complete and
// confirmed, so its absence comes from the error alone.
TEST(NormalizeProviderTest, ProviderErrorInTheSnapshotMakesItUnavailable) {
  auto snapshot = DecodeSnapshot(R"({"schemaVersion":1,"providers":[{"id":"codex","error":"signed out",
      "windows":[{"kind":"session","label":"5h","usedPercent":40}]}]})")
                      .value();
  auto usage = DecodeUsage(R"({"provider":"codex","usage":{"primary":{}}})").value();
  auto p = NormalizeProvider(snapshot.Providers[0], usage[0]);
  EXPECT_TRUE(p.Unavailable);
  EXPECT_TRUE(p.Windows.empty());
}

TEST(NormalizeProviderTest, PositionalWindowRepeatingANamedOneIsDropped) {
  // Both windows describe the same limit: 06:00 at +01:00 is the same instant as 05:00Z, and the
  // percentages differ by only 1e-10. The match must therefore compare instants, not text, and
  // allow a small difference in usage.
  const char* windows = R"({"kind":"session","label":"Session","usedPercent":30,"resetAt":"2026-01-01T05:00:00Z"},
                           {"kind":"five_hour","label":"5 hours","usedPercent":30.0000000001,
                            "resetAt":"2026-01-01T06:00:00+01:00"})";
  struct Case {
    const char* name;
    const char* extra_window;
    std::vector<std::string> want;
  };
  // The positional side is always 300 minutes long. A missing length on the named side does not
  // prevent the match, but a different one, 10080, proves two separate limits and keeps both.
  const Case cases[] = {
      {"no length on the named side", "{}", {"five_hour"}},
      {"same length", R"({"windowMinutes":300})", {"five_hour"}},
      {"other length", R"({"windowMinutes":10080})", {"session", "five_hour"}},
  };
  for (const auto& c : cases) {
    // The joined text is a temporary that lives until the end of this full expression, so the
    // pointer from c_str() holds for the whole call.
    auto p = NormalizeOne(windows, (std::string(R"({"provider":"codex","usage":{"primary":{"windowMinutes":300},
        "extraRateWindows":[{"id":"five_hour","window":)") +
                                    c.extra_window + "}]}}")
                                       .c_str());
    std::vector<std::string> got;
    for (const auto& w : p.Windows) got.push_back(w.ID);
    EXPECT_EQ(c.want, got) << c.name;
  }
}

TEST(NormalizeProviderTest, NamedWeeklyReplacesTheSecondaryMetadata) {
  // Filed under "weekly", the named entry is no longer a positional alias,
  // so a twin window does not drop it.
  auto p = NormalizeOne(R"({"kind":"weekly","label":"Week","usedPercent":70,"resetAt":"2026-01-07T00:00:00Z"},
                           {"kind":"seven_day","label":"7 days","usedPercent":70,"resetAt":"2026-01-07T00:00:00Z"})",
                        R"({"provider":"codex","usage":{"secondary":{"usageKnown":false},
        "extra_rate_windows":[{"id":" ","name":"WEEKLY"},{"id":"seven_day"}]}})");
  // The entry's blank id is passed over for its name, and "WEEKLY" is filed as "weekly". Had the
  // secondary metadata stayed in force, its usageKnown of false would have removed the first
  // window.
  ASSERT_EQ(2u, p.Windows.size());
  EXPECT_EQ("weekly", p.Windows[0].ID);
  EXPECT_EQ("seven_day", p.Windows[1].ID);
}

TEST(ClampPercentTest, LimitsToTheValidRange) {
  EXPECT_EQ(100, ClampPercent(150));
  EXPECT_EQ(0, ClampPercent(-3));
  EXPECT_EQ(49.5, ClampPercent(49.5));
  EXPECT_EQ(0, ClampPercent(std::nan("")));
  // Infinity gives 0, not 100: a value that is not finite is treated as no reading instead of
  // being limited to the nearer end.
  EXPECT_EQ(0, ClampPercent(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace glowdeck::tallymeter::dashboard
