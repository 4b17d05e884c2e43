#include "base/text.hpp"

#include <gtest/gtest.h>

namespace glowdeck {
namespace {

TEST(Text, TrimAndLowerAreUnicode) {
  EXPECT_EQ("Ärger", TrimSpace("\u3000\t Ärger\u00a0\n"));
  EXPECT_EQ("ärger", TrimLower(" ÄRGER "));
  EXPECT_EQ("", TrimSpace(" \u2028 "));
  EXPECT_EQ("a\xEF\xBF\xBD", ToLower("A\xff"));  // invalid byte as U+FFFD
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(EqualFold("deviceID", "deviceId"));
  EXPECT_FALSE(EqualFold("device", "devices"));
}

TEST(Text, TruncateCutsAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  EXPECT_EQ("ab", TruncateUTF8Bytes("ab" + euro, 4));
  EXPECT_EQ("ab" + euro, TruncateUTF8Bytes("ab" + euro, 5));
  EXPECT_EQ("", TruncateUTF8Bytes("abc", 0));
  EXPECT_EQ("a\xff", TruncateUTF8Bytes("a\xff", 2));  // within the limit: untouched
  EXPECT_EQ("a", TruncateUTF8Bytes("a\xff" "b", 2));
}

TEST(Text, QuoteMatchesGoPercentQ) {
  EXPECT_EQ(R"("plain")", Quote("plain"));
  EXPECT_EQ(R"("a\"b\\c\n\t")", Quote("a\"b\\c\n\t"));
  EXPECT_EQ(R"("\x00\x7f\xff")", Quote(std::string("\0\x7f\xff", 3)));
  EXPECT_EQ("\"é\"", Quote("é"));
  EXPECT_EQ(R"("\u2028")", Quote("\u2028"));
}

}  // namespace
}  // namespace glowdeck
