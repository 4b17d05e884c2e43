/*
 * Pins down how loosely typed JSON values are read and how provider entries are recovered from
 * output mixed with log noise. Conversions and path lookups are checked against small literals,
 * while extraction results are flattened to text so that entries and errors compare as plain
 * strings. The extraction search is then tested in two further ways: against a simple retrying
 * version on random texts, and against a limit on the bytes it may scan.
 */
#include "tallymeter/lenient_json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace glowdeck::tallymeter {
namespace {

Json J(std::string_view text) { return Json::parse(text); }

// Turns a failed conversion into "none", so one text column can hold both numbers and failures.
std::string IntOr(const Json& v) {
  auto n = AnyToInt(v);
  return n ? std::to_string(*n) : "none";
}

TEST(AnyToInt, ReadsNumbersAndLeadingIntegersOfText) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The inputs are JSON, so 42 is a number while a quoted "42%" is text read up to its first
  // non-digit. The limits matter most: -9223372036854775808 fits as text because digits are
  // accumulated negatively, whereas 18446744073709551615 parses as unsigned and exceeds the signed
  // maximum.
  const Case cases[] = {
      {"42", "42"},
      {"12.9", "12"},
      {"-0.5", "0"},
      {"-3.7", "-3"},
      {R"("42%")", "42"},
      {R"(" 12.5 ")", "12"},
      {R"("-7 days")", "-7"},
      {R"("+8")", "8"},
      {R"("x1")", "none"},
      {R"("")", "none"},
      {R"("-")", "none"},
      {R"("99999999999999999999")", "none"},
      {R"("-9223372036854775808")", "-9223372036854775808"},
      {"18446744073709551615", "none"},
      {"1e300", "none"},
      {"true", "none"},
      {"null", "none"},
      {"[1]", "none"},
      {R"({"a":1})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, IntOr(J(c.json))) << c.json;
}

TEST(AnyToFloatAndBool, TextFormsAndWrongTypes) {
  EXPECT_EQ(1.5, AnyToFloat(J("1.5")));
  // The number parser takes neither surrounding blanks nor a leading plus, so both are stripped
  // first; " 2.5e2 " then reads as 250.
  EXPECT_EQ(250.0, AnyToFloat(J(R"(" 2.5e2 ")")));
  EXPECT_EQ(3.0, AnyToFloat(J(R"("+3")")));
  // AnyToInt would give 12 for this text; the float reader demands that nothing is left over.
  EXPECT_EQ(std::nullopt, AnyToFloat(J(R"("12 credits")"))) << "text must be a whole number";
  EXPECT_EQ(std::nullopt, AnyToFloat(J(R"("")")));
  EXPECT_EQ(std::nullopt, AnyToFloat(J("false")));

  for (const char* t : {"true", R"(" YES ")", R"("on")", R"("1")"}) EXPECT_EQ(true, AnyToBool(J(t))) << t;
  for (const char* t : {"false", R"("No")", R"("off")", R"("0")"}) EXPECT_EQ(false, AnyToBool(J(t))) << t;
  // A bare 1 is a JSON number and so no boolean, unlike the quoted "1" above.
  for (const char* t : {"1", "0", R"("maybe")", "null"}) EXPECT_EQ(std::nullopt, AnyToBool(J(t))) << t;
}

TEST(PathLookups, AlternativesInOrderAndWrongTypesSkipped) {
  // Each lookup below meets a blank, a wrong type or an unparsable text here before, or instead
  // of, a usable value.
  Json e = J(R"({
    "usage": {"primary": {"resetsAt": "  "}, "updatedAt": "not a time", "n": "7"},
    "primary": {"resetsAt": "2026-01-01T01:00:00+01:00"},
    "label": 5, "title": "  Title  ", "name": "Name",
    "nullish": null, "flag": "yes"
  })");
  EXPECT_NE(nullptr, GetPath(e, "usage.primary"));
  EXPECT_NE(nullptr, GetPath(e, "nullish")) << "present with null counts as found";
  EXPECT_EQ(nullptr, GetPath(e, "label.x")) << "path through a non-object";
  EXPECT_EQ(nullptr, GetPath(e, "Usage.primary")) << "names match exactly";

  EXPECT_EQ("Title", FirstString(e, {"label", "title", "name"}));
  EXPECT_EQ("", FirstString(e, {"missing", "nullish"}));
  // 01:00 at offset +01:00 is midnight UTC on 1 January 2026, which is 1767225600.
  EXPECT_EQ(FromUnix(1767225600), FirstRFC3339AtPaths(e, {"usage.primary.resetsAt", "primary.resetsAt"}))
      << "blank text is skipped and the offset converted to UTC";
  EXPECT_EQ(Time{}, FirstRFC3339AtPaths(e, {"usage.updatedAt", "primary.resetsAt"}))
      << "the first non-blank text decides even when it does not parse";

  // "label.x" leads nowhere because label is a number, "Title" has no leading digits, and the text
  // "7" is the first value that converts.
  EXPECT_EQ(7, IntAtPathsWithPresence(e, {"label.x", "title", "usage.n"}));
  EXPECT_EQ(std::nullopt, IntAtPathsWithPresence(e, {"title", "nullish"}));
  EXPECT_EQ(5.0, FloatAtPaths(e, {"name", "label"}));
  // label holds 5, which is not a boolean, so the search moves on to "yes"; with label alone the
  // result falls back to false.
  EXPECT_TRUE(BoolAtPaths(e, {"label", "flag"}));
  EXPECT_FALSE(BoolAtPaths(e, {"label"}));
}

// An empty result means the text was read but held no entries; a failure shows as "error: " and
// its message, so the two stay distinct.
std::string Extract(std::string_view text) {
  auto r = ExtractProvidersFromRawJSON(text);
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const auto& e : *r) out += (out.empty() ? "" : " ") + e.dump();
  return out;
}

TEST(ExtractProviders, NoisyAndMultiDocumentOutputs) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // In "[warn]" the first bracket closes but does not parse, so the search moves on to the next
  // one. Junk after a document only ends the reading, because entries were already collected. The
  // bad byte's literal is split in two since "d" and "e" would otherwise be taken as further hex
  // digits of the escape.
  const Case cases[] = {
      {"plain array", R"([{"provider":"a"},{"provider":"b"}])", R"({"provider":"a"} {"provider":"b"})"},
      {"warning line first", "warning: cache is old\n[{\"provider\":\"a\"}]", R"({"provider":"a"})"},
      {"bracket in the noise", "[warn] slow start\n[{\"provider\":\"a\"}]", R"({"provider":"a"})"},
      {"two documents", "[{\"provider\":\"a\"}]\n{\"providers\":[{\"provider\":\"b\"}]}",
       R"({"provider":"a"} {"provider":"b"})"},
      {"garbage after a document", "[{\"provider\":\"a\"}] trailing junk {", R"({"provider":"a"})"},
      {"providers not an array, items is", R"({"providers":{"x":1},"items":[{"provider":"i"}]})",
       R"({"provider":"i"})"},
      {"first array member decides even when empty", R"({"providers":[],"items":[{"provider":"i"}]})", ""},
      {"data and results", R"({"data":[1]} {"results":[2]})", "1 2"},
      {"object without a list", R"({"provider":"a"})", ""},
      {"scalars ignored", R"("hello" 42 [{"provider":"a"}])", R"({"provider":"a"})"},
      {"empty", "", ""},
      {"blank", " \n\t", ""},
      {"invalid UTF-8 inside a string",
       "[{\"label\":\"Co\xff"
       "dex\"}]",
       "{\"label\":\"Co\uFFFDdex\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Extract(c.text)) << c.name;
}

TEST(ExtractProviders, FailsWhenNoAttemptReadsAnything) {
  std::string got = Extract("fatal: no such command");
  // Only the prefix is compared, as the cause after it comes from the parser.
  EXPECT_EQ(0u, got.find("error: parse tallymeter json: ")) << got;
  got = Extract("log [unterminated");
  EXPECT_EQ(0u, got.find("error: parse tallymeter json: ")) << got;
}


// The search read plainly: each "[" or "{" in turn, the rest of the text
// read from there as a stream of documents.
std::string ExtractByRetrying(std::string_view text) {
  // Reads documents one after another. An unreadable one ends the stream successfully if entries
  // were collected and fails it otherwise; reaching the end with no entries is still a success.
  auto stream = [](std::string_view t) -> Result<std::vector<Json>> {
    std::vector<Json> entries;
    size_t pos = 0;
    while (true) {
      while (pos < t.size() && std::string_view(" \t\n\r").find(t[pos]) != std::string_view::npos) ++pos;
      if (pos >= t.size()) return entries;
      auto doc = ParseFirstJSON(t.substr(pos));
      if (!doc) {
        if (!entries.empty()) return entries;
        return Fail(Wrap("parse tallymeter json", doc.error()));
      }
      // The second member is the length consumed from the substring, so it is added to pos rather
      // than replacing it.
      pos += doc->second;
      const Json* list = doc->first.is_array() ? &doc->first : ProviderListMember(doc->first);
      if (list != nullptr) entries.insert(entries.end(), list->begin(), list->end());
    }
  };
  auto dump = [](const std::vector<Json>& entries) {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : " ") + e.dump();
    return out;
  };
  auto whole = stream(text);
  if (whole) return dump(*whole);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[' && text[i] != '{') continue;
    if (auto attempt = stream(text.substr(i))) return dump(*attempt);
  }
  // Reports the cause from the first attempt at the whole text, not from the last bracket tried,
  // which matches what the real search keeps.
  return "error: " + whole.error().Message();
}

// Texts made of brackets, quotes, escapes and small documents in every
// order: the bounded search finds what retrying from every bracket finds.
TEST(ExtractProviders, SameResultAsRetryingFromEveryBracket) {
  // Lone quotes, backslashes and unbalanced brackets make the same byte fall inside a string or
  // outside it depending on where reading starts, which is the hard case for a search done in one
  // pass.
  const std::string_view pieces[] = {
      "[", "]", "{", "}", "\"", "\\", ",", ":", " ", "\n", "1", "x", "[1]", "[]", "{}", "\"[\"", "\"a\":",
      R"({"providers":[{"provider":"a"}]})", R"({"items":[]})", R"({"data":[2],"x":{"y":[3]}})", R"([{"p":"b"}])",
      R"("s\"[")", "[[", "]]", "{\"k\":", "true",
  };
  // The fixed seed produces the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(58);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    // Between 0 and 13 pieces, so the empty text is covered too.
    const size_t n = rng() % 14;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    // Error messages are part of the compared strings, so the causes must agree as well as the
    // entries.
    ASSERT_EQ(ExtractByRetrying(text), Extract(text)) << text;
  }
}

// Noise that made every bracket re-read the rest of the text: the work
// stays a small multiple of the text, and the list after it is found.
TEST(ExtractProviders, NoiseCostsASmallMultipleOfItsLength) {
  const std::string list = R"([{"provider":"a"}])";
  struct Case {
    const char* name;
    std::string noise;
    std::string want;
  };
  auto times = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Each kind of noise strains a different part of the search. In the "{} " run before junk, every
  // document reads well but yields nothing, so one failure must rule out all those starting points
  // at once. In the last case the outer bracket never closes, and the list is reached from the
  // first document inside it.
  const Case cases[] = {
      {"open brackets", times("[{", 20000), R"({"provider":"a"})"},
      {"an open string", "[\"" + times("[{", 20000) + "\"", R"({"provider":"a"})"},
      {"strings that open and close around brackets", times("[\"[\\\"\"", 8000), R"({"provider":"a"})"},
      {"documents with no list before junk", times("{} ", 10000) + "junk ", "error: parse tallymeter json: "},
      {"closed brackets", times("[x]", 12000), R"({"provider":"a"})"},
      {"an unclosed value holding documents", "[" + times("{} ", 10000), R"({"provider":"a"})"},
  };
  for (const auto& c : cases) {
    // The case that expects an error gets no list appended, since the search would otherwise find
    // it.
    const std::string text = c.noise + (c.want.starts_with("error") ? "" : list);
    ExtractWork work;
    auto r = ExtractProvidersFromRawJSON(text, &work);
    // Only the first entry is shown, which is enough because the appended list holds just one.
    std::string got = r ? (r->empty() ? "" : (*r)[0].dump()) : "error: " + r.error().Message();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // For the open brackets the text has 40018 bytes, so the limit is 320144; rereading the rest
    // from each of the 40000 brackets would take about 800 million. The limit is also tighter than
    // the budget at which the search itself gives up, so that cutoff cannot make this pass.
    EXPECT_LE(work.bytes_scanned, 8 * text.size()) << c.name;
  }
}

}  // namespace
}  // namespace glowdeck::tallymeter
