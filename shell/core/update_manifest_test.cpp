/*
 * Checks the reading of the host's answer and the filling of address placeholders. Read flattens a
 * result into one line of text, so the table can hold status, body and expected outcome side by
 * side and compare errors by their full wording. The rows are judged against version 1.0.66, the
 * default of Read.
 */
#include "shell/core/update_manifest.hpp"

#include <gtest/gtest.h>

namespace glowdeck::shell {
namespace {

// "none", "offer <version> <url> <signature>" or "error: <text>".
std::string Read(int status, std::string_view body, std::string_view current = "1.0.66") {
  auto cur = ParseReleaseVersion(current);
  EXPECT_TRUE(cur);
  auto r = ReadUpdateCheckReply(status, body, *cur);
  // The outer result is tested before the optional inside it, because a failure has no value to
  // look into.
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "none";
  return fmt::format("offer {} {} {}", (*r)->version, (*r)->url, (*r)->signature);
}

// Errors surface in the order of the steps. In the row without a signature the address "x" is not
// https either, yet the missing field is what is reported, as the address is checked only after
// the parse.
TEST(UpdateManifestTest, ReadsTheHostsAnswer) {
  // Completes the rows that end in entry + "}}", where the two braces close platforms and the
  // document.
  const std::string entry = R"({"url":"https://h/i","signature":"c2ln"})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // The version rows turn on order, not text: 1.0.9 is older than 1.0.66 because 9 is less than
  // 66, 1.0.66-rc.1 ranks below its release, and 1.0.66+1 ranks above it, although semantic
  // versioning gives build metadata no rank. The row with only a Windows entry has an equal
  // version and still fails, since the platform is looked up before versions are compared.
  const Case cases[] = {
      {"204 is nothing new, body unread", 204, "not json", "none"},
      {"newer, bundle entry", 200,
       R"({"version":"1.0.67","platforms":{"linux-x86_64-installer":{"url":"https://h/a","signature":"A"},)"
       R"("linux-x86_64":{"url":"https://h/b","signature":"B"}}})",
       "offer 1.0.67 https://h/a A"},
      {"fallback platform key", 200, R"({"version":"1.0.67","platforms":{"linux-x86_64":)" + entry + "}}",
       "offer 1.0.67 https://h/i c2ln"},
      {"equal version", 200, R"({"version":"1.0.66","platforms":{"linux-x86_64":)" + entry + "}}", "none"},
      {"older version", 200, R"({"version":"1.0.9","platforms":{"linux-x86_64":)" + entry + "}}", "none"},
      {"pre-release of the same version is older", 200,
       R"({"version":"1.0.66-rc.1","platforms":{"linux-x86_64":)" + entry + "}}", "none"},
      {"build metadata breaks the tie", 200, R"({"version":"1.0.66+1","platforms":{"linux-x86_64":)" + entry + "}}",
       "offer 1.0.66+1 https://h/i c2ln"},
      {"missing platform even when not newer", 200,
       R"({"version":"1.0.66","platforms":{"windows-x86_64":)" + entry + "}}",
       "error: none of the platforms `linux-x86_64-installer`, `linux-x86_64` was found in the update manifest"},
      {"name alias and leading v", 200, R"({"name":"vv1.0.67","platforms":{"linux-x86_64":)" + entry + "}}",
       "offer 1.0.67 https://h/i c2ln"},
      {"both version and name", 200, R"({"version":"1.0.67","name":"1.0.67","url":"https://h/i","signature":"s"})",
       "error: duplicate field `version`"},
      {"bad pub_date", 200,
       R"({"version":"1.0.67","pub_date":"yesterday","platforms":{"linux-x86_64":)" + entry + "}}",
       "error: invalid value for `pub_date`: \"yesterday\" is not an RFC 3339 date-time"},
      {"good pub_date and notes", 200,
       R"({"version":"1.0.67","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":)" + entry +
           "}}",
       "offer 1.0.67 https://h/i c2ln"},
      {"flat url and signature", 200, R"({"version":"1.0.67","url":"https://h/f","signature":"F"})",
       "offer 1.0.67 https://h/f F"},
      {"flat without url", 200, R"({"version":"1.0.67","signature":"F"})",
       "error: the `url` field was not set on the updater response"},
      {"flat without signature", 200, R"({"version":"1.0.67","url":"https://h/f"})",
       "error: the `signature` field was not set on the updater response"},
      {"no version", 200, R"({"url":"https://h/f","signature":"F"})",
       "error: the `version` field was not set on the updater response"},
      {"version not semver", 200, R"({"version":"1.0","url":"https://h/f","signature":"F"})",
       "error: invalid value for `version`: invalid version \"1.0\""},
      {"platform entry without signature", 200, R"({"version":"1.0.67","platforms":{"linux-x86_64":{"url":"x"}}})",
       "error: the platform entry has no `signature`"},
      {"not JSON", 200, "<html>", "error: the update manifest is not JSON"},
      {"not an object", 200, "[1]", "error: the update manifest is not a JSON object"},
      {"plain http download refused", 200, R"({"version":"1.0.67","url":"http://h/f","signature":"F"})",
       "error: the download address \"http://h/f\" is not https"},
      {"error status", 404, "{}", "error: Could not fetch a valid release JSON from the remote"},
      {"redirect not followed is an error status", 302, "", "error: Could not fetch a valid release JSON from the remote"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(c.want, Read(c.status, c.body)) << c.name;
}

TEST(UpdateManifestTest, FillsTheAddressPlaceholders) {
  // The version appears once in plain braces and once in escaped ones, and both give the same
  // text: "-" and "." stay, "+" becomes %2B.
  EXPECT_EQ("https://u/linux/x86_64/installer/1.0.66-rc.1%2Bb?v=1.0.66-rc.1%2Bb&t=linux",
            ExpandUpdateEndpoint("https://u/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"
                                 "?v=%7B%7Bcurrent_version%7D%7D&t=%7B%7Btarget%7D%7D",
                                 "1.0.66-rc.1+b"));
  // An address without placeholders comes back unchanged, so a fixed address needs no special
  // case.
  EXPECT_EQ("https://u/latest-linux.json", ExpandUpdateEndpoint("https://u/latest-linux.json", "1.0.66"));
}

}  // namespace
}  // namespace glowdeck::shell
