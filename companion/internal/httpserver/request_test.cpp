/*
 * Builds requests in memory, with no server, and checks what a handler can read from them: the
 * announced length, the body under a limit, and the notes. The constructors produce the states a
 * handler can meet: no body, a whole body, one already cut or not admitted, and one that failed to
 * arrive.
 */
#include "httpserver/request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace glowdeck::httpserver {
namespace {

HttpRequest WithLength(std::string value) {
  HttpRequest http;
  http.headers.emplace("Content-Length", std::move(value));
  return http;
}

// Only plain digits announce a length; anything else announces none.
TEST(RequestTest, DeclaredLengthIsPlainDigits) {
  struct Case {
    std::string value;
    std::optional<uint64_t> want;
  };
  // The two long values sit on either side of the length bound: the first is the largest accepted,
  // the second fits in 64 bits but is refused for its twentieth digit.
  const Case cases[] = {
      {"12", 12},
      {"0", 0},
      {"9999999999999999999", 9999999999999999999u},  // 19 digits
      {"18446744073709551615", std::nullopt},         // 20 digits
      {"", std::nullopt},
      {"+2", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Request(WithLength(c.value)).declared_length(), c.want) << c.value;
  }
  // A missing header reads as "", so it ends like the empty value above.
  EXPECT_EQ(Request(HttpRequest()).declared_length(), std::nullopt);
}

TEST(RequestTest, ReadBodyCutsAtTheLimit) {
  const Request req(HttpRequest(), std::string("hello world"));
  auto whole = req.ReadBody(100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, "hello world");
  EXPECT_FALSE(whole->truncated);
  // The earlier read consumed nothing, so this one starts at the first byte again; 11 stored bytes
  // exceed the limit of 5, which sets truncated.
  auto cut = req.ReadBody(5);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->data, "hello");
  EXPECT_TRUE(cut->truncated);

  // A body the loop already cut stays cut, however much is asked for.
  const Request admitted(HttpRequest(), Request::Body{.data = "abc", .truncated = true, .expired = true},
                         Context::Background());
  auto again = admitted.ReadBody(100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, "abc");
  EXPECT_TRUE(again->truncated);
  EXPECT_TRUE(again->expired);
  EXPECT_TRUE(again->admitted);
  // The admitted flag is copied through, which lets a handler tell an empty body from one its
  // route did not take.
  const Request refused(HttpRequest(), Request::Body{.truncated = true, .admitted = false}, Context::Background());
  auto unadmitted = refused.ReadBody(100);
  ASSERT_TRUE(unadmitted);
  EXPECT_FALSE(unadmitted->admitted);

  // Both remaining cases are errors, told apart by message: here ReadBody makes its own, while
  // below it passes on the stored one.
  auto none = Request(HttpRequest()).ReadBody(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "request has no body");
  const Request broken(HttpRequest(), Fail(NewError("malformed chunked encoding")), Context::Background());
  auto failed = broken.ReadBody(10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "malformed chunked encoding");
}

TEST(RequestTest, NotesAreKeptByKey) {
  Request req{HttpRequest()};
  EXPECT_EQ(req.note("stage"), "");
  req.set_note("stage", "theme_install");
  // Setting a key again replaces its value; the earlier one is not kept.
  req.set_note("stage", "screensaver_install");
  req.set_note("other", "x");
  EXPECT_EQ(req.note("stage"), "screensaver_install");
  EXPECT_EQ(req.note("other"), "x");
}

}  // namespace
}  // namespace glowdeck::httpserver
