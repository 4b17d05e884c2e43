/*
 * These tests pin what URL parsing, query escaping and reference resolution give for fixed inputs,
 * down to the exact error texts. Most run through a table: each input is parsed, then its parts or
 * the string rebuilt from them are compared with the expected text. The resolution test chains
 * parsing, resolving and writing out, so a fault in one of the three steps can fail its rows.
 */
#include "httpclient/url.hpp"

#include <gtest/gtest.h>

namespace glowdeck::httpclient {
namespace {

TEST(ParseURL, KeepsPartsAsWritten) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* text;
  };
  const Case cases[] = {
      {"http://192.168.1.40", "http", "192.168.1.40", "", "", "http://192.168.1.40"},
      {"HTTP://Dev.Local:8080/base//?token=a%20b#frag", "http", "Dev.Local:8080", "/base//", "token=a%20b",
       "http://Dev.Local:8080/base//?token=a%20b#frag"},
      {"https://user:pw@[::1]:443/x", "https", "[::1]:443", "/x", "", "https://user:pw@[::1]:443/x"},
      {"http://", "http", "", "", "", "http:"},
      {"/relative/path?q=1", "", "", "/relative/path", "q=1", "/relative/path?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(c.scheme, u->scheme);
    EXPECT_EQ(c.host, u->host);
    EXPECT_EQ(c.path, u->path);
    EXPECT_EQ(c.query, u->raw_query);
    EXPECT_EQ(c.text, u->String());
  }
}

TEST(ParseURL, RejectsBadInput) {
  // The expected texts are raw strings, so the "\n" in the fourth one is a backslash and a letter,
  // while its input holds a real line feed. The message must quote the input with control
  // characters escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"http://bad host/", R"(parse "http://bad host/": invalid character " " in host name)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
  };
  for (const auto& [raw, want] : cases) {
    auto u = ParseURL(raw);
    ASSERT_FALSE(u) << raw;
    EXPECT_EQ(want, u.error().Message());
  }
}

TEST(ParseURL, HostnameAndPortAndRedaction) {
  auto u = ParseURL("http://me:secret@[fe80::1]:81/p");
  ASSERT_TRUE(u);
  EXPECT_EQ("fe80::1", u->Hostname());
  EXPECT_EQ("81", u->Port());
  EXPECT_EQ("http://me:xxxxx@[fe80::1]:81/p", u->Redacted());
}

TEST(Query, EscapesAndParses) {
  EXPECT_EQ("themes%2Fa+b.json", QueryEscape("themes/a b.json"));
  EXPECT_EQ("A-z_0.9~", QueryEscape("A-z_0.9~"));
  // Bad pairs are dropped, the first value of a key wins.
  auto q = ParseQuery("token=a+b&x=%zz&token=second&;bad=1&flag");
  // Five pieces go in and three must come out: "x=%zz" does not decode, and the piece with the
  // semicolon is refused too. A key without "=" still counts.
  ASSERT_EQ(3u, q.size());
  EXPECT_EQ("a b", q[0].second);
  bool found = false;
  EXPECT_EQ("a b", QueryValue("token=a+b&token=c", "token", &found));
  EXPECT_TRUE(found);
  // found is still true from the call before, so this also checks that a miss writes false to it.
  EXPECT_EQ("", QueryValue("other=1", "token", &found));
  EXPECT_FALSE(found);
}

// The normal and abnormal examples of RFC 3986 section 5.4 against its base.
TEST(ResolveReference, RfcExamples) {
  // The base's folder is "/b/c/", so "../g" becomes "/b/c/../g" and then "/b/g". Surplus ".."
  // steps stop at the root, as in "../../../g". Dots in a query are left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
  };
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (auto [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().Message();
    EXPECT_EQ(want, ResolveReference(*base, *r).String()) << ref;
  }
  // A base with an authority and no path merges under "/".
  auto bare = ParseURL("https://h.test");
  ASSERT_TRUE(bare);
  EXPECT_EQ("https://h.test/p.zip", ResolveReference(*bare, *ParseURL("p.zip")).String());
}

}  // namespace
}  // namespace glowdeck::httpclient
