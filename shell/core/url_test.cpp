/*
 * Two tables drive ParseUrl and ResolveUrl, and a list of bad inputs checks the refusals. A good
 * input has to give the expected Href, Origin and host, and its Href is then parsed again to show
 * that writing and reading agree. The resolving test does the same against one base with a path,
 * query and fragment, then against an opaque base, which accepts much less.
 */
#include "shell/core/url.hpp"

#include <gtest/gtest.h>

namespace glowdeck::shell {
namespace {

// Expected forms are what a WHATWG parser (the web view's) reports.
TEST(UrlTest, ParseSerialiseOriginAndHost) {
  const struct {
    const char* input;
    const char* href;
    const char* origin;
    const char* host;  // nullptr: no host
  } cases[] = {
      {"http://127.0.0.1:47832", "http://127.0.0.1:47832/", "http://127.0.0.1:47832", "127.0.0.1"},
      {"HTTP://LocalHost:80/a/./b/../c?q r#f g", "http://localhost/a/c?q%20r#f%20g", "http://localhost", "localhost"},
      {"https://Example.COM:443", "https://example.com/", "https://example.com", "example.com"},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080/", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1"},
      {"http://0177.0.0.01/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::1]:8080/x", "http://[::1]:8080", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]", "[1:0:0:2::3]"},
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/", "http://h", "h"},
      {"http://h/%2e%2E/x/%2e/", "http://h/x/", "http://h", "h"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "http://h", "h"},
      {" \thttp://h/p\nq \x01", "http://h/pq", "http://h", "h"},
      {"http://h/a b<c>\"{`}", "http://h/a%20b%3Cc%3E%22%7B%60%7D", "http://h", "h"},
      {"http://h/?a='b'", "http://h/?a=%27b%27", "http://h", "h"},
      {"ws://h:80/", "ws://h/", "ws://h", "h"},
      {"http://h:/", "http://h/", "http://h", "h"},
      // Not special: the host is opaque (case and escapes kept) and the origin is opaque.
      {"glowdeck://install-theme/gauge", "glowdeck://install-theme/gauge", "null", "install-theme"},
      {"glowdeck://Install-Theme/x?y='z'", "glowdeck://Install-Theme/x?y='z'", "null", "Install-Theme"},
      {"glowdeck://%E2%98%83/", "glowdeck://%E2%98%83/", "null", "%E2%98%83"},
      {"glowdeck://reload", "glowdeck://reload", "null", "reload"},
      {"glowdeck-shell://localhost/index.html", "glowdeck-shell://localhost/index.html", "null", "localhost"},
      {"mailto:Joe@Example.com", "mailto:Joe@Example.com", "null", nullptr},
      {"file:///tmp/x", "file:///tmp/x", "null", ""},
      {"file://localhost/tmp", "file:///tmp", "null", ""},
      {"blob:https://a.example:8443/uuid", "blob:https://a.example:8443/uuid", "https://a.example:8443", nullptr},
      {"web+x:/a/../b", "web+x:/b", "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ParseUrl(c.input);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(c.href, url->Href());
    EXPECT_EQ(c.origin, url->Origin());
    if (c.host == nullptr) {
      EXPECT_FALSE(url->host.has_value());
    } else {
      EXPECT_EQ(c.host, url->host.value_or("<none>"));
    }
    // The normalised form is a fixed point.
    auto again = ParseUrl(url->Href());
    ASSERT_TRUE(again);
    EXPECT_EQ(url->Href(), again->Href());
  }
}

TEST(UrlTest, Failures) {
  // Some rows sit just past a limit: 65536 does not fit a 16-bit port, and 0x100000000 is one more
  // than the largest IPv4 address. "//x/y" and "/relative" fail because no base is given. The ü
  // literal is split in two because a hex escape would otherwise swallow the "c" that follows it.
  for (const char* input : {"", "http://", "http://1.2.3.256/", "http://1.2.3.4.5/", "http://[::1/", "http://[1::2::3]/",
                            "http://h:65536/", "http://h:8a/", "//x/y", "/relative", "http://exa mple.com/",
                            "http://user@/", "http://ex%41mple%00.com/", "glowdeck://a b/", "glowdeck://a<b/",
                            "http://b\xC3\xBC" "cher.example/", "http://0x100000000/"}) {
    SCOPED_TRACE(input);
    auto url = ParseUrl(input);
    // Prints what the parser made of an input that it should have refused.
    ASSERT_FALSE(url) << url->Href();
    EXPECT_TRUE(url.error().Message().starts_with("invalid URL: ")) << url.error().Message();
  }
}

TEST(UrlTest, ResolveAgainstABase) {
  // The last path segment, b, is replaced when a relative path is resolved: "../c" drops b, then
  // a, and gives /c. Further ".." steps stop at the root.
  auto base = ParseUrl("http://127.0.0.1:47832/a/b?q#f");
  ASSERT_TRUE(base);
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"/v1/runtime-health", "http://127.0.0.1:47832/v1/runtime-health"},
      {"../c", "http://127.0.0.1:47832/c"},
      {"../../../c", "http://127.0.0.1:47832/c"},
      {"c/./d", "http://127.0.0.1:47832/a/c/d"},
      {"?x", "http://127.0.0.1:47832/a/b?x"},
      {"#g", "http://127.0.0.1:47832/a/b?q#g"},
      {"", "http://127.0.0.1:47832/a/b?q"},
      {"//other:1/p", "http://other:1/p"},
      {"\\\\other\\p", "http://other/p"},
      {"http:x", "http://127.0.0.1:47832/a/x"},
      {"https:x", "https://x/"},
      {"glowdeck://install-theme/gauge", "glowdeck://install-theme/gauge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ResolveUrl(*base, c.input);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(c.href, url->Href());
  }
  // An opaque base takes nothing but a fragment.
  auto opaque = ParseUrl("mailto:x");
  ASSERT_TRUE(opaque);
  // The fragment is appended to the opaque path, which stays as it was; the next line shows that a
  // relative path has nothing to resolve against.
  EXPECT_EQ("mailto:x#y", ResolveUrl(*opaque, "#y")->Href());
  EXPECT_FALSE(ResolveUrl(*opaque, "y"));
}

}  // namespace
}  // namespace glowdeck::shell
