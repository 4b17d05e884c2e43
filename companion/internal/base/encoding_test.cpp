/*
 * Checks the encoder against fixed texts, the decoder against the encoder, and the decoder's
 * errors against exact byte offsets.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace glowdeck {
namespace {

TEST(Base64, RoundTripsEveryTailLengthAndAllBytes) {
  EXPECT_EQ("", Base64Encode(""));
  EXPECT_EQ("Zg==", Base64Encode("f"));
  EXPECT_EQ("Zm8=", Base64Encode("fo"));
  EXPECT_EQ("Zm9v", Base64Encode("foo"));
  // These bytes split into the values 62, 63 and 60, which covers both symbol characters and input
  // bytes above 0x7f.
  EXPECT_EQ("+/8=", Base64Encode("\xfb\xff"));
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on cycle through all
  // three tail sizes.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto back = Base64Decode(Base64Encode(all.substr(0, n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(all.substr(0, n), *back);
  }
}

TEST(Base64, DecodeSkipsLineBreaksAndNamesTheBadByte) {
  auto ok = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ("foobar", *ok);

  // Offsets count from zero in the raw input. Missing padding is noticed only at the end, so "Zg"
  // reports its length, 2.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Z===", "illegal base64 data at input byte 1"},      // too little before padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm8==", "illegal base64 data at input byte 4"},     // padding too long
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(c.err, got.error().Message()) << c.in;
  }
}

}  // namespace
}  // namespace glowdeck
