/*
 * Checks the path functions with tables of inputs and exact expected strings; the paths need not
 * exist, as nothing here touches the disk.
 */
#include "base/filepath.hpp"

#include <gtest/gtest.h>

namespace glowdeck::filepath {
namespace {

// The last row guards against matching on dots alone: "..a" and ".b" are ordinary names and must
// survive.
TEST(FilepathTest, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"/a/b/../../..", "/"},
      {"..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Clean(c.in)) << c.in;
}

TEST(FilepathTest, JoinSkipsEmptyElements) {
  EXPECT_EQ("", Join({}));
  EXPECT_EQ("", Join({"", ""}));
  EXPECT_EQ("/h/run/x.lock", Join({"/h/", "", "run", "./x.lock"}));
  // Cleaning runs after joining, so a ".." in a later element can remove an earlier one.
  EXPECT_EQ("/x", Join({"/h", "../x"}));
  EXPECT_EQ("a", Join({"", "a"}));
}

// An empty base counts as ".", which is relative, so it has no path to "/abs". "../a" to "b" fails
// because the starting directory's name is unknown.
TEST(FilepathTest, Rel) {
  const struct {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  } cases[] = {
      {"/home/u", "/home/u/.config", ".config"},
      {"/home/u", "/home/u", "."},
      {"/home/u/", "/home/u/a/../b", "b"},
      {"/home/u", "/etc/xdg", "../../etc/xdg"},
      {"/home/u", "/home", ".."},
      {"/", "/a", "a"},
      {"a/b", "a/c", "../c"},
      {"", "/abs", std::nullopt},
      {"/abs", "rel", std::nullopt},
      {"../a", "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Rel(c.base, c.target)) << c.base << " -> " << c.target;
}

TEST(FilepathTest, Dir) {
  EXPECT_EQ(".", Dir("file"));
  EXPECT_EQ("/", Dir("/file"));
  EXPECT_EQ("/a/run", Dir("/a//run/x.lock"));
  // The trailing slash leaves an empty last element, so removing it yields "a" and not ".".
  EXPECT_EQ("a", Dir("a/"));
}

}  // namespace
}  // namespace glowdeck::filepath
