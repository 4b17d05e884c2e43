/*
 * These tests fix how targets, queries and header fields are read and stored, with most of the
 * weight on malformed and repeated input. The decoding and query tables list an input beside its
 * exact result; the later tests build a request or an answer and read it back through its lookups.
 * Multimaps are copied into vectors before comparing, so the order of entries is checked as well
 * as their content.
 */
#include "httpserver/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace glowdeck::httpserver {
namespace {

TEST(PercentDecodeTest, DecodesWellFormedEscapesAndKeepsTheRestAsWritten) {
  struct Case {
    std::string in;
    std::string path;   // '+' kept
    std::string query;  // '+' a space
  };
  // The row for "%00" builds its result with a length, since a plain "\0" literal would convert to
  // an empty string. In "%%41" the first '%' starts no valid escape and is kept, then "%41" is
  // read afresh, giving "%A".
  const Case cases[] = {
      {"%2F", "/", "/"},
      {"a%2fb", "a/b", "a/b"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"+", "+", " "},
      {"a+b%2B", "a+b+", "a b+"},
      // Escapes that are not well formed stay as written.
      {"%", "%", "%"},
      {"a%2", "a%2", "a%2"},
      {"%4g", "%4g", "%4g"},
      {"%zz", "%zz", "%zz"},
      {"%%41", "%A", "%A"},
      {"%41%", "A%", "A%"},
      // %uXXXX is a code point, written as UTF-8; a surrogate gives nothing.
      {"%u0041", "A", "A"},
      {"%u00e9", "\xC3\xA9", "\xC3\xA9"},
      {"%uffff", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"%uD800x", "x", "x"},
      {"%u004", "%u004", "%u004"},
      {"%u12", "%u12", "%u12"},
      {"%U0041", "%U0041", "%U0041"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, false), c.path) << c.in;
    EXPECT_EQ(PercentDecode(c.in, true), c.query) << c.in;
  }
}

TEST(ParseQueryTest, SplitsDecodesAndKeepsRepeatedKeys) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    Pairs want;  // in the map's order: by key, then as given
  };
  // In "%61=%62&%3D=%26" the escaped '=' and '&' do not split anything, because decoding comes
  // after the split. The "=" entry is listed first since '=' (0x3D) sorts before 'a' (0x61).
  const Case cases[] = {
      {"a=1&a=2&b=3", {{"a", "1"}, {"a", "2"}, {"b", "3"}}},
      // The same pair twice counts once; the same key with another value
      // is kept.
      {"k=v&k=v&k=w", {{"k", "v"}, {"k", "w"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%61=%62&%3D=%26", {{"=", "&"}, {"a", "b"}}},
      {"a=%zz", {{"a", "%zz"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1&=&b", {{"a", "1"}, {"b", ""}}},
      // Empty pieces between '=' are skipped: the first piece is the key,
      // the last the value.
      {"=b", {{"b", ""}}},
      {"a==b", {{"a", "b"}}},
      {"a=b=c", {{"a", "c"}}},
      {"=", {}},
      {"", {}},
      // Keys are case-sensitive.
      {"a=1&A=2", {{"A", "2"}, {"a", "1"}}},
  };
  for (const Case& c : cases) {
    // ParseQuery adds to what the map already holds, so each case needs an empty one.
    Params params;
    ParseQuery(c.query, params);
    EXPECT_EQ(Pairs(params.begin(), params.end()), c.want) << c.query;
  }
}

TEST(RequestFromTargetTest, DecodesThePathAndTheQuerySeparately) {
  const HttpRequest http = RequestFromTarget("GET", "/a%2Fb+c?x=1+2&y=%2F&x=3");
  EXPECT_EQ(http.target, "/a%2Fb+c?x=1+2&y=%2F&x=3");
  // "%2F" becomes a plain slash, while '+' turns into a space in the query only.
  EXPECT_EQ(http.path, "/a/b+c");
  EXPECT_EQ(http.get_param_value("x"), "1 2");  // the first one given
  EXPECT_EQ(http.get_param_value("y"), "/");
  EXPECT_TRUE(http.has_param("x"));
  EXPECT_FALSE(http.has_param("X"));
  EXPECT_EQ(http.get_param_value("z"), "");
  // The cut at '?' is made on the target as sent, so an escaped one ends up in the path and starts
  // no query.
  EXPECT_EQ(RequestFromTarget("GET", "/p%3Fq").path, "/p?q");
  EXPECT_TRUE(RequestFromTarget("GET", "/p%3Fq").params.empty());
}

TEST(MessageHeadersTest, NamesIgnoreCaseAndTheFirstValueWins) {
  HttpRequest http;
  http.headers.emplace("X-Token", "first");
  // Both entries stay in the map under one name; the lookup below must give the one added first.
  http.headers.emplace("x-token", "second");
  EXPECT_TRUE(http.has_header("X-TOKEN"));
  EXPECT_EQ(http.get_header_value("x-TOKEN"), "first");
  EXPECT_FALSE(http.has_header("X-Tokens"));
  EXPECT_EQ(http.get_header_value("Host"), "");
}

TEST(MessageHeadersTest, AnswerFieldsAreOrderedByNameIgnoringCaseThenAsAdded) {
  Response res;
  res.set_header("x-b", "1");
  res.set_header("X-A", "2");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-B", "3");
  res.set_content("one", "text/plain");
  res.set_content("two", "application/json");  // replaces the type
  res.set_header("X-Split", "a\r\nInjected: 1");  // dropped
  res.set_header("X-Bad\n", "a");                 // dropped
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Pair comparison respects case, so this also shows that names keep the spelling they were added
  // with. "x-b" precedes "X-B" only because it was added earlier, and the two dropped fields leave
  // no trace.
  EXPECT_EQ(Fields(res.headers.begin(), res.headers.end()),
            (Fields{{"Cache-Control", "no-store"},
                    {"Content-Type", "application/json"},
                    {"X-A", "2"},
                    {"x-b", "1"},
                    {"X-B", "3"}}));
  EXPECT_EQ(res.body, "two");
  EXPECT_EQ(res.get_header_value("content-type"), "application/json");
  // Setting content leaves the status unset.
  EXPECT_EQ(res.status, -1);
}

}  // namespace
}  // namespace glowdeck::httpserver
