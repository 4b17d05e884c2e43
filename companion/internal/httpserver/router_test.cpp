/*
 * Exercises the route table and the admission helpers without a server: matched handlers are
 * called directly, and admissions are made from bare request heads. The routing cases cover
 * overlapping patterns, where the choice of the winner matters, and paths that reach no route.
 */
#include "httpserver/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glowdeck::httpserver {
namespace {

// Each route's handler names its pattern, so a match shows which one won.
TEST(RouterTest, ExactPathsFirstThenTheLongestSubtree) {
  Router router;
  std::string hit;
  // These patterns nest: /v1/ai-theme/capabilities lies under /v1/ai-theme/, which lies under
  // /v1/, so one path can fit several.
  const std::vector<std::string> patterns = {"/v1/status",   "/v1/",          "/v1/ai-theme/", "/v1/ai-theme/capabilities",
                                             "/theme-packs/", "/theme-packs/render/"};
  for (const auto& p : patterns) {
    // The handlers share hit by reference, while each keeps its own copy of p.
    router.Handle(p, [&hit, p](Request&, Response&) { hit = p; });
  }
  struct Case {
    std::string path;
    std::string want;  // "" for no route
  };
  // /v1/status/more falls to /v1/ because /v1/status has no trailing slash and matches only
  // itself. /v1 reaches nothing, since the pattern /v1/ is longer than the path.
  const Case cases[] = {
      {"/v1/status", "/v1/status"},
      {"/v1/status/more", "/v1/"},
      {"/v1/ai-theme/concepts", "/v1/ai-theme/"},
      {"/v1/ai-theme/capabilities", "/v1/ai-theme/capabilities"},
      {"/v1/ai-theme", "/v1/"},  // a subtree holds what lies below its slash
      {"/theme-packs/render/aurora.json", "/theme-packs/render/"},
      {"/theme-packs/aurora.zip", "/theme-packs/"},
      {"/v1", ""},
      {"/other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, a handler that recorded nothing could pass on the value left by the previous
    // case.
    hit.clear();
    const Route* route = router.Match(c.path);
    if (c.want.empty()) {
      EXPECT_EQ(route, nullptr);
      continue;
    }
    ASSERT_NE(route, nullptr);
    Request req{HttpRequest()};
    Response res;
    route->handler(req, res);
    EXPECT_EQ(hit, c.want);
  }
  // The order is that of the map's keys, not of registration.
  EXPECT_EQ(router.Patterns(),
            (std::vector<std::string>{"/theme-packs/", "/theme-packs/render/", "/v1/", "/v1/ai-theme/",
                                      "/v1/ai-theme/capabilities", "/v1/status"}));
}

TEST(RouterTest, NotFoundIsPlainText) {
  Response res;
  // A type set before the call must be replaced, or the plain-text body would go out labelled as
  // JSON.
  res.set_header("Content-Type", "application/json");
  Router::NotFound(res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
}

// Methods compare exactly: a body is read only for the methods named.
TEST(RouterTest, BodyForAdmitsOnlyItsMethods) {
  const Admit admit = BodyFor({"POST", "PATCH"}, 10);
  struct Case {
    std::string method;
    size_t limit;
  };
  for (const Case& c : {Case{"POST", 10}, Case{"PATCH", 10}, Case{"post", 0}, Case{"GET", 0}, Case{"PUT", 0}}) {
    HttpRequest head;
    head.method = c.method;
    const Admission a = admit(Request(std::move(head)));
    EXPECT_EQ(a.body_limit, c.limit) << c.method;
    // Even an unlisted method gets no ready answer: a limit of 0 withholds the body, and refusing
    // the method is left to the handler.
    EXPECT_FALSE(a.answer) << c.method;
  }
}

}  // namespace
}  // namespace glowdeck::httpserver
