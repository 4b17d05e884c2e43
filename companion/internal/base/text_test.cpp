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

// Comparisons without regard to case fold each character to its simple
// case orbit; both texts must end together.
TEST(Text, CaseFoldingEdges) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"devices", "device", false},
      {"", "", true},
      {"", "a", false},
      {"\u017F", "S", true},          // long s folds with s and S
      {"\u212A", "k", true},          // the Kelvin sign with k
      {"ß", "SS", false},             // no full folding
      {"@[`{", "@[`{", true},
      {"@", "`", false},              // the neighbours of the letters are no letters
      {"[", "{", false},
      {"a\xff", "A\xfe", true},       // invalid bytes read as U+FFFD alike
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, EqualFold(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.equal, EqualFold(c.b, c.a)) << c.b << " / " << c.a;
  }
  // ASCII fast paths: exactly A..Z and a..z change.
  EXPECT_EQ("@az[`az{", ToLower("@AZ[`az{"));
  EXPECT_EQ("@AZ[`AZ{", ToUpper("@AZ[`az{"));
  EXPECT_TRUE(HasPrefixFold("DeviceID", "devi"));
  EXPECT_FALSE(HasPrefixFold("dev", "devi"));
  EXPECT_TRUE(ContainsFold("Glowdeck DEVICE", "deck dev"));
}

TEST(Text, ListLookupsTrimAndFold) {
  const std::vector<std::string> boards = {"esp8266-smalltv-st7789", " WIFI ", ""};
  struct Case {
    std::string_view value;
    bool found;
  } cases[] = {
      {" ESP8266-SmallTV-ST7789 ", true},
      {"wifi", true},
      {"esp32-lilygo-t-display-s3", false},
      {"esp8266", false},  // whole entries only
      {"", false},         // a blank value is in no list, not even beside a blank entry
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.found, ListContainsFold(boards, c.value)) << c.value;
}

TEST(Text, TrimStopsAtTheFirstNonSpace) {
  // U+2000..U+200A are blanks, U+200B (zero width) is not; NEL and the
  // Ogham mark are.
  EXPECT_EQ("x \u200B", TrimSpace("\u2000\u200A x \u200B"));
  EXPECT_EQ("\u200Bx\u1FFF", TrimSpace("\u200Bx\u1FFF"));
  EXPECT_EQ("a", TrimSpace("\u0085a\u1680"));
  EXPECT_EQ("\u00A1", TrimSpace("\u00A0\u00A1"));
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
