/*
 * Feeds literal JSON to the usage parser against a fixed clock and compares the frames and errors
 * that come back. A test of one entry goes through ParseOne, which insists on exactly one frame;
 * tests of several entries call ParseAllProviders themselves. Ids and Windows flatten lists into
 * one string, so a single comparison covers number, order and content. Reset countdowns are
 * differences from kReaderNow, so a changed clock value changes the expected seconds. The last two
 * tests call the day-key and payload-detection helpers directly.
 */
#include "tallymeter/usage_reader.hpp"

#include <gtest/gtest.h>

namespace glowdeck::tallymeter {
namespace {

// 2026-01-01T00:00:00Z; fixtures put reset instants relative to it.
const Time kReaderNow = FromUnix(1767225600);

// The checks here are non-fatal because a function returning a value cannot use gtest's ASSERT
// macros. On a parse error, or on zero or several frames, the failure is recorded and a default
// frame comes back, so the caller's later checks run on blank fields instead of dereferencing a
// missing result.
ParsedFrame ParseOne(std::string_view text) {
  auto frames = ParseAllProviders(text, kReaderNow);
  EXPECT_TRUE(frames.has_value()) << (frames ? "" : frames.error().Message());
  if (!frames || frames->size() != 1) {
    ADD_FAILURE() << "want exactly one frame";
    return {};
  }
  return (*frames)[0];
}

// Providers joined by commas in result order; an empty list gives "".
std::string Ids(const std::vector<ParsedFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += (out.empty() ? "" : ",") + f.Provider;
  return out;
}

// One "id/label/percent%/resets/minutesm" group per window, separated by spaces. A five-hour
// session at 37% that resets in two hours reads "primary/Session/37%/7200s/300m"; no windows give
// "".
std::string Windows(const std::vector<UsageWindow>& ws) {
  std::string out;
  for (const auto& w : ws) {
    out += fmt::format("{}{}/{}/{}%/{}s/{}m", out.empty() ? "" : " ", w.ID, w.Label, w.UsedPercent, w.ResetSec,
                       w.WindowMinutes);
  }
  return out;
}

// The log line before the array is part of the case: the reader has to find the JSON behind it.
// The entry also mixes camelCase with snake_case names and numbers with quoted numbers.
TEST(ParseAllProviders, ReadsAFullCodexEntry) {
  ParsedFrame pf = ParseOne(R"(
    tallymeter: refreshing codex...
    [{
      "provider": "codex", "source": "oauth", "displayName": "Codex CLI",
      "usage": {
        "primary": {"usedPercent": 37, "resetsAt": "2026-01-01T02:00:00Z", "windowMinutes": 300},
        "secondary": {"used_percent": "64", "resetSecs": 86400, "window_minutes": 10080},
        "updatedAt": "2025-12-31T23:59:00Z"
      },
      "extra": {"zeta": {"percent": 5, "title": "Zeta pool"}, "alpha": {"usagePercent": 9}},
      "status": {"indicator": "minor", "summary": "Partial outage", "url": "https://status.example"},
      "credits": {"remaining": "12.5", "updatedAt": "2025-12-31T22:00:00Z"},
      "usage_note": "ignored"
    }])");
  EXPECT_EQ("codex", pf.Provider);
  EXPECT_EQ("oauth", pf.Source);
  EXPECT_FALSE(pf.Stale);
  // Taken from usage.updatedAt, 23:59:00 on the day before, which is 60 seconds before kReaderNow.
  // The credits carry their own, older time, so a mix-up of the two would show.
  EXPECT_EQ(FromUnix(1767225600 - 60), pf.ActivityObservedAt);
  EXPECT_EQ(Time{}, pf.CollectedAt);

  // The primary countdown is 02:00 minus 00:00, or 7200 seconds, while the secondary one is given
  // directly as resetSecs. "zeta" stands before "alpha" in the input, so the expected order proves
  // the sorting. "alpha" has no title and gets its label from its key.
  EXPECT_EQ(
      "primary/Session/37%/7200s/300m secondary/Weekly/64%/86400s/10080m alpha/Alpha/9%/0s/0m "
      "zeta/Zeta pool/5%/0s/0m",
      Windows(pf.Meta.Windows))
      << "standard windows first, then extras in key order";

  const protocol::Frame& f = pf.Frame;
  EXPECT_EQ(2, f.V);
  EXPECT_EQ("codex", f.Provider);
  EXPECT_EQ("Codex CLI", f.Label);
  EXPECT_EQ(37, f.Session);
  EXPECT_EQ(64, f.Weekly);
  EXPECT_EQ(7200, f.ResetSec);
  // Provider and window id joined by a colon, naming the window whose reset instant the frame
  // counts down to.
  EXPECT_EQ("codex:primary", f.ResetSource);
  EXPECT_FALSE(f.UsageUnavailable);
  EXPECT_FALSE(f.SessionUnavailable);
  EXPECT_FALSE(f.WeeklyUnavailable);
  ASSERT_EQ(4u, f.UsageWindows.size());
  EXPECT_EQ((protocol::UsageWindow{"secondary", "Weekly", 64, 86400}), f.UsageWindows[1]);

  ASSERT_TRUE(pf.Meta.Status.has_value());
  EXPECT_EQ("minor", pf.Meta.Status->Indicator);
  EXPECT_EQ("Partial outage", pf.Meta.Status->Description);
  EXPECT_EQ("https://status.example", pf.Meta.Status->URL);
  ASSERT_TRUE(pf.Meta.Credits.has_value());
  EXPECT_EQ(12.5, pf.Meta.Credits->Remaining);
  // 22:00 is two hours, or 7200 seconds, before kReaderNow.
  EXPECT_EQ(FromUnix(1767225600 - 7200), pf.Meta.Credits->UpdatedAt);
  EXPECT_EQ(nullptr, pf.Meta.Cost);
}

// Percentages may be numbers, quoted numbers or text with a percent sign, and they may sit under
// several names and paths.
TEST(ParseAllProviders, PercentFormsAndAlternativeNames) {
  struct Case {
    const char* entry;
    int64_t session;
    int64_t weekly;
  };
  // Fractions are cut, not rounded, so 12.9 gives 12. Values outside 0 to 100 are clamped: 142
  // becomes 100 and -3 becomes 0. In the last row nothing gives a weekly value, so it stays 0.
  const Case cases[] = {
      {R"({"provider":"a","primary":"42%","secondary":12.9})", 42, 12},
      {R"({"provider":"a","session":142,"weekly":-3})", 100, 0},
      {R"({"provider":"a","usage":{"primary":{"percent":"55"}},"openaiDashboard":{"secondaryLimit":{"usagePercent":8}}})",
       55, 8},
      // An object without any percentage member falls through to the next path.
      {R"({"provider":"a","usage":{"primary":{"note":"x"}},"primary":{"used_percent":21}})", 21, 0},
  };
  // Each row is a bare object; the array brackets are added here.
  for (const auto& c : cases) {
    ParsedFrame pf = ParseOne(fmt::format("[{}]", c.entry));
    EXPECT_EQ(c.session, pf.Frame.Session) << c.entry;
    EXPECT_EQ(c.weekly, pf.Frame.Weekly) << c.entry;
  }
}

TEST(ParseAllProviders, UnknownUsageFlags) {
  // The word "no" counts as false, and the flag then hides the plain primary value of 50.
  ParsedFrame none = ParseOne(R"([{"provider":"claude","usageKnown":"no","primary":50}])");
  EXPECT_TRUE(none.Frame.SessionUnavailable);
  EXPECT_TRUE(none.Frame.WeeklyUnavailable);
  EXPECT_TRUE(none.Frame.UsageUnavailable);
  EXPECT_EQ("Claude", none.Frame.Label) << "label from the provider table";

  // The entry's own flag does not hide its window objects.
  ParsedFrame windows = ParseOne(R"([{"provider":"claude","usageKnown":false,
      "usage":{"primary":{"usedPercent":10},"secondary":{"usedPercent":20}}}])");
  EXPECT_FALSE(windows.Frame.UsageUnavailable);
  EXPECT_EQ(10, windows.Frame.Session);
  EXPECT_EQ(20, windows.Frame.Weekly);

  // An informational primary window gives no window and no session.
  ParsedFrame info = ParseOne(R"([{"provider":"gemini",
      "usage":{"primary":{"usedPercent":90,"isInformational":true},"secondary":{"usedPercent":30}}}])");
  EXPECT_EQ("secondary/Weekly/30%/0s/0m", Windows(info.Meta.Windows));
  ASSERT_EQ(1u, info.Frame.UsageWindows.size());
  EXPECT_EQ("secondary", info.Frame.UsageWindows[0].ID);
  EXPECT_EQ(0, info.Frame.Session);
  EXPECT_TRUE(info.Frame.SessionUnavailable);
  // The weekly value still comes from the secondary window; the informational flag affects just
  // the window that carries it.
  EXPECT_EQ(30, info.Frame.Weekly);

  // Without windows the flag hides the session even when a later path has one.
  ParsedFrame flat = ParseOne(R"([{"provider":"gemini","usage":{"primary":{"usedPercent":90,"is_informational":"true"}},
      "session":70,"weekly":"40"}])");
  EXPECT_TRUE(flat.Frame.UsageWindows.empty());
  EXPECT_TRUE(flat.Frame.SessionUnavailable);
  EXPECT_EQ(0, flat.Frame.Session);
  EXPECT_FALSE(flat.Frame.WeeklyUnavailable);
  EXPECT_EQ(40, flat.Frame.Weekly);
  // One known side is enough: the weekly 40 keeps the frame as a whole available although the
  // session is hidden.
  EXPECT_FALSE(flat.Frame.UsageUnavailable);
}

TEST(ParseAllProviders, ResetCountdowns) {
  ParsedFrame past = ParseOne(R"([{"provider":"codex",
      "usage":{"primary":{"usedPercent":5,"resetsAt":"2025-12-31T00:00:00Z"}}}])");
  EXPECT_EQ("primary/Session/5%/0s/0m", Windows(past.Meta.Windows)) << "kept with a zero countdown";
  // An instant already past keeps its window but names no reset source.
  EXPECT_EQ("", past.Frame.ResetSource);

  ParsedFrame secs = ParseOne(R"([{"provider":"codex","usage":{"primary":{"usedPercent":5,"resetSecs":"90"}}}])");
  EXPECT_EQ(90, secs.Frame.ResetSec);
  EXPECT_EQ("", secs.Frame.ResetSource) << "no reset instant anywhere in the entry";

  ParsedFrame weekly = ParseOne(R"([{"provider":"Codex","usage":{
      "secondary":{"usedPercent":5,"resetsAt":"2026-01-01T00:10:00.9Z"}}}])");
  // With no primary window the countdown comes from the secondary one: 00:10:00.9 minus 00:00:00
  // is 600.9 seconds, cut to 600. The source uses the lower-cased provider, although the entry
  // spells it "Codex".
  EXPECT_EQ(600, weekly.Frame.ResetSec) << "whole seconds, truncated";
  EXPECT_EQ("codex:secondary", weekly.Frame.ResetSource);
}

TEST(ParseAllProviders, ExtraWindowArrays) {
  ParsedFrame two = ParseOne(R"([{"provider":"p","usage":{"extra":[{"percent":1},{"percent":2}]}}])");
  // Array elements without an id are named after their position, counted from 1.
  EXPECT_EQ("extra-1/Extra-1/1%/0s/0m extra-2/Extra-2/2%/0s/0m", Windows(two.Meta.Windows));

  ParsedFrame numbered = ParseOne(R"([{"provider":"p","extraRateWindows":[7,{"percent":1},
      {"id":"Opus","label":"Opus week","window":{"usedPercent":3,"resetSeconds":-5}}]}])");
  // The 7 is no object and is skipped, yet it uses up position 1, so the next element becomes
  // extra-2. A given id is lower-cased, the figures may sit in a nested "window", and a negative
  // reset of -5 becomes 0.
  EXPECT_EQ("extra-2/Extra-2/1%/0s/0m opus/Opus week/3%/0s/0m", Windows(numbered.Meta.Windows));

  // Only the first present container is read, even a null one.
  ParsedFrame shadowed = ParseOne(R"([{"provider":"p","primary":1,"usage":{"extra":null},"extra":[{"percent":4}]}])");
  EXPECT_EQ("", Windows(shadowed.Meta.Windows));
}

// Covers what counts as an error, which failed entries still give a frame, and which are dropped.
// An empty object or blank text is no error, while 0 and false are.
TEST(ParseAllProviders, ErrorEntries) {
  auto frames = ParseAllProviders(R"([
      {"provider":"a","primary":10,"error":{}},
      {"provider":"b","primary":10,"error":"  "},
      {"provider":"C","error":0},
      {"provider":"d","error":false,"label":"Dee"},
      {"provider":"gemini","source":"CLI","error":{"message":"Gemini no longer supports Gemini CLI OAuth"}},
      {"provider":"cli","source":"cli","error":"tool crashed"},
      {"error":"nobody"}
    ])",
                                  kReaderNow);
  // Fatal, because the indexing below needs both a result and five frames.
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ("a,b,c,d,gemini", Ids(*frames)) << "blank errors are usage entries; cli and anonymous errors dropped";
  EXPECT_FALSE((*frames)[0].Stale);
  EXPECT_FALSE((*frames)[1].Stale);

  const ParsedFrame& c = (*frames)[2];
  // A failed entry with a provider name becomes a stale frame without usage instead of vanishing.
  EXPECT_TRUE(c.Stale);
  EXPECT_FALSE(c.Terminal);
  // Error frames carry version 1, while the usage frame in the full codex test carries 2.
  EXPECT_EQ(1, c.Frame.V);
  EXPECT_TRUE(c.Frame.UsageUnavailable);
  // The label keeps the entry's spelling "C", while the provider id is lower-cased to "c".
  EXPECT_EQ("C", c.Frame.Label);
  EXPECT_EQ("Dee", (*frames)[3].Frame.Label);

  const ParsedFrame& g = (*frames)[4];
  // This message marks the failure as terminal, unlike the plain error of "C". The frame is kept
  // although its source is the CLI, since the provider is gemini and not "cli"; the source itself
  // is lower-cased.
  EXPECT_TRUE(g.Terminal);
  EXPECT_EQ("cli", g.Source);
  EXPECT_EQ("Gemini", g.Frame.Label);
}

// Cases where the whole parse fails, because no entry gives a frame. Errors are matched by kind
// with Is, except for the JSON syntax error, which is matched by its prefix.
TEST(ParseAllProviders, WholeOutputFailures) {
  struct Case {
    const char* name;
    const char* text;
    const Error* want;
  };
  // An empty "providers" array ends the search, so the entry under "items" is not used. No entries
  // at all and entries without usable content are different errors: "[]" gives the first,
  // "[1,2,3]" the second.
  const Case cases[] = {
      {"empty output", "", &ErrNoProviders()},
      {"empty array", "[]", &ErrNoProviders()},
      {"empty providers", R"({"providers":[],"items":[{"provider":"x"}]})", &ErrNoProviders()},
      {"numbers only", "[1,2,3]", &ErrUnexpectedPayload()},
      {"no identity", R"([{"primary":40}])", &ErrUnexpectedPayload()},
      {"cli error alone", R"([{"provider":"cli","source":"cli","error":"boom"}])", &ErrGlobalCLI()},
  };
  for (const auto& c : cases) {
    auto r = ParseAllProviders(c.text, kReaderNow);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
  }
  auto noise = ParseAllProviders("panic: runtime error", kReaderNow);
  ASSERT_FALSE(noise.has_value());
  // Position 0 means that the message starts with the prefix; a missing prefix would give npos and
  // fail.
  EXPECT_EQ(0u, noise.error().Message().find("parse tallymeter json: "));

  // A good entry next to the tool's own failure report wins.
  auto mixed =
      ParseAllProviders(R"([{"provider":"cli","source":"cli","error":"boom"},{"provider":"codex","primary":3}])", kReaderNow);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ("codex", Ids(*mixed));
}

TEST(ParseAllProviders, MetaDetails) {
  ParsedFrame pf = ParseOne(R"([{"provider":"codex","primary":1,
      "usage":{"codexResetCredits":{"credits":[
          {"status":"available","expiresAt":"2026-02-01T00:00:00Z"},
          {"status":"used","expiresAt":"2026-01-02T00:00:00Z"},
          {"expires_at":"2026-01-15T00:00:00Z"},
          "junk"], "updated_at":"2025-12-31T00:00:00Z"}},
      "pace":{"weekly":{"stage":"ahead","deltaPercent":"12","willLastToReset":"yes","etaSeconds":3600},
              "Daily":{"summary":"On track","expectedUsedPercent":40},
              "empty":{"deltaPercent":3}}}])");
  ASSERT_TRUE(pf.Meta.ResetCredits.has_value());
  // The "available" credit and the one without a status both count. The used one and the string
  // "junk" do not.
  EXPECT_EQ(2, pf.Meta.ResetCredits->AvailableCount);
  // The earliest expiry among the counted credits: 15 January comes before 1 February, and 2
  // January belongs to the used credit.
  EXPECT_EQ(*ParseRFC3339("2026-01-15T00:00:00Z"), pf.Meta.ResetCredits->NextExpiresAt);
  EXPECT_EQ(*ParseRFC3339("2025-12-31T00:00:00Z"), pf.Meta.ResetCredits->UpdatedAt);

  // Fatal, as the two indexed checks below need both elements.
  ASSERT_EQ(2u, pf.Meta.Pace.size()) << "a pace without stage or summary is dropped";
  EXPECT_EQ("daily", pf.Meta.Pace[0].Window) << "keys in byte order: 'D' sorts before 'w'";
  EXPECT_EQ(40, pf.Meta.Pace[0].ExpectedUsedPercent);
  // The quoted "12" and the word "yes" are converted; the absent expected percentage stays 0 and
  // the absent summary stays empty.
  EXPECT_EQ((ProviderPace{"weekly", "ahead", 12, 0, true, 3600, ""}), pf.Meta.Pace[1]);

  ParsedFrame counted = ParseOne(R"([{"provider":"codex","primary":1,
      "codexResetCredits":{"availableCount":"3","credits":[{"status":"available"}]}}])");
  ASSERT_TRUE(counted.Meta.ResetCredits.has_value());
  EXPECT_EQ(3, counted.Meta.ResetCredits->AvailableCount) << "an explicit count wins over the list";

  ParsedFrame none = ParseOne(R"([{"provider":"codex","primary":1,"codexResetCredits":{"credits":[]},
      "status":{"updatedAt":"2026-01-01T00:00:00Z"},"credits":{"remaining":"lots"}}])");
  // An empty credit list, a status with nothing but a time, and a remaining amount that is not a
  // number each leave their field unset.
  EXPECT_FALSE(none.Meta.ResetCredits.has_value());
  EXPECT_FALSE(none.Meta.Status.has_value());
  EXPECT_FALSE(none.Meta.Credits.has_value());
}

TEST(ParseAllProviders, UsageOverTime) {
  // Same day twice (one as an RFC 3339 instant), services as object and array.
  ParsedFrame merged = ParseOne(R"([{"provider":"codex","primary":1,"openaiDashboard":{
      "usageBreakdown":[],
      "dailyBreakdown":[
        {"date":"2025-12-02T10:00:00Z","services":{"cli":2,"web":"1.5"," ":9,"zero":0}},
        {"day":"2025-12-02","services":[{"service":"cli","creditsUsed":3},{"label":"api","credits":1}]},
        {"day":"2025-12-01","service":"cli","total":"4"},
        {"day":"2025-13-01","total":5},
        {"day":"2025-12-03","total":0}]}}])");
  ASSERT_EQ(2u, merged.Meta.OverTime.size()) << "empty breakdown skipped, bad date and zero day dropped";
  const auto& d1 = merged.Meta.OverTime[0];
  EXPECT_EQ("2025-12-01", d1.Day);
  EXPECT_EQ(4, d1.TotalCreditsUsed);
  // An entry with a single "service" name and no services list gives that service the whole total
  // of 4.
  EXPECT_EQ((std::vector<UsageServiceUsage>{{"cli", 4}}), d1.Services);
  const auto& d2 = merged.Meta.OverTime[1];
  EXPECT_EQ("2025-12-02", d2.Day);
  // The first entry keeps cli 2 and web 1.5, as the blank name and the zero are dropped; the
  // second adds cli 3 and api 1. These values are exact in binary, so comparing doubles with
  // EXPECT_EQ works.
  EXPECT_EQ(3.5 + 4, d2.TotalCreditsUsed) << "totals summed from the kept services when none is given";
  // Services of the same name are added across entries, cli 2 + 3 = 5, and listed from largest to
  // smallest.
  EXPECT_EQ((std::vector<UsageServiceUsage>{{"cli", 5}, {"web", 1.5}, {"api", 1}}), d2.Services);

  // 40 days keep the latest 30; 12 services keep the 8 largest.
  Json entry = {{"provider", "codex"}, {"primary", 1}, {"usage", {{"history", Json::array()}}}};
  // Days go in newest first, so the ascending result proves the sorting. Thirty days are used per
  // month: i = 40 gives 2025-11-10 and i = 1 gives 2025-10-01. The latest 30 are i = 11 to 40,
  // which makes 2025-10-11 the first day kept.
  for (int i = 40; i >= 1; --i) {
    Json services = Json::object();
    // Service number s uses s credits, so the eight largest are svc12 down to svc05.
    for (int s = 1; s <= 12; ++s) services[fmt::format("svc{:02d}", s)] = s;
    entry["usage"]["history"].push_back(
        {{"day", fmt::format("2025-{:02d}-{:02d}", 10 + (i - 1) / 30, (i - 1) % 30 + 1)}, {"services", services}});
  }
  ParsedFrame many = ParseOne(Json::array({entry}).dump());
  ASSERT_EQ(30u, many.Meta.OverTime.size());
  EXPECT_EQ("2025-10-11", many.Meta.OverTime.front().Day);
  EXPECT_EQ("2025-11-10", many.Meta.OverTime.back().Day);
  ASSERT_EQ(8u, many.Meta.OverTime.back().Services.size());
  EXPECT_EQ("svc12", many.Meta.OverTime.back().Services.front().Service);
  EXPECT_EQ("svc05", many.Meta.OverTime.back().Services.back().Service);
  // The sum is 68; the 10 credits of the four dropped services are not in it.
  EXPECT_EQ(12 + 11 + 10 + 9 + 8 + 7 + 6 + 5, many.Meta.OverTime.back().TotalCreditsUsed)
      << "without a total, the kept services are summed";
}

TEST(UsageDayKey, CalendarDatesOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  // 29 February passes in 2024 but not in 2025, so the calendar is checked and not just the
  // pattern. Month and day need two digits, leading space is trimmed, and a time after the date is
  // cut off.
  const Case cases[] = {{"2024-02-29", "2024-02-29"},
                        {" 2025-12-02T10:00:00Z", "2025-12-02"},
                        {"2025-02-29", ""},
                        {"2025-1-02", ""},
                        {"2025-12-0", ""},
                        {"20251202", ""},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(c.want, UsageDayKey(c.in)) << c.in;
}

// The two questions are independent: an entry can have both an error and usage, or neither.
TEST(ProviderPayloadTests, ErrorAndUsageDetection) {
  struct Case {
    const char* entry;
    bool has_error;
    bool has_usage;
  };
  // Null, {} and blank text are no error, but an empty array is one. A bare number under "primary"
  // does not count as usage here, although the parser reads a session from it. Credits of 0 count,
  // while a null balance does not, and a window flagged usageKnown "false" is ignored despite its
  // percentage.
  const Case cases[] = {
      {R"({"error":null,"primary":{"percent":3}})", false, true},
      {R"({"primary":3})", false, false},
      {R"({"error":{},"credits":0})", false, true},
      {R"({"error":" ","openaiDashboard":{"balance":null}})", false, false},
      {R"({"error":[]})", true, false},
      {R"({"error":{"kind":"x"},"usage":{"tertiary":{"percent":"7"}}})", true, true},
      {R"({"extra":{"opus":{"percent":1}}})", false, true},
      {R"({"primary":{"usageKnown":"false","percent":3}})", false, false},
  };
  for (const auto& c : cases) {
    Json e = Json::parse(c.entry);
    EXPECT_EQ(c.has_error, ProviderPayloadHasError(e)) << c.entry;
    EXPECT_EQ(c.has_usage, ProviderPayloadHasUsage(e)) << c.entry;
  }
}

}  // namespace
}  // namespace glowdeck::tallymeter
