/*
 * Loads the packed page through LoadAsset and checks its type, both ends, a few markers and its
 * stored size, then checks that other paths fail.
 */
#include "shell/core/assets.hpp"

#include <gtest/gtest.h>

namespace glowdeck::shell {
namespace {

TEST(AssetsTest, StatusPageIsPackedAndServedWhole) {
  auto page = LoadAsset("/index.html");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ("text/html", page->mime_type);
  EXPECT_TRUE(page->body.starts_with("<!doctype html>"));
  EXPECT_TRUE(page->body.ends_with("</html>\n"));
  EXPECT_NE(std::string::npos, page->body.find("<title>Glowdeck Control Center</title>"));
  EXPECT_NE(std::string::npos, page->body.find("glowdeck:shell-status"));
  // Self-contained: nothing is loaded from anywhere.
  for (const char* outside : {"src=", "href=", "url(", "@import", "fetch(", "XMLHttpRequest"}) {
    EXPECT_EQ(std::string::npos, page->body.find(outside)) << outside;
  }
  // The stored form must be under half the page: a 1000-byte page has to pack into 499 bytes or
  // fewer.
  EXPECT_LT(PackedStatusPageSize(), page->body.size() / 2);
  EXPECT_FALSE(LoadAsset("/other.html"));
  // Paths are compared exactly, so the leading slash is required.
  EXPECT_FALSE(LoadAsset("index.html"));
}

}  // namespace
}  // namespace glowdeck::shell
