/*
 * Checks the SLIP encoder against exact wire bytes, the decoder against whole streams including
 * damaged ones, and both together over all 256 byte values.
 */
#include "usb/slip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glowdeck::usb {
namespace {

// Taking ints lets the tables hold values above 0x7F without casts, and appending one by one keeps
// zero bytes.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A single decoder sees the whole stream, so state left by one frame carries into the next. Bytes
// of an unfinished frame are silently left out of the result.
std::vector<std::string> DecodeAll(std::string_view stream) {
  SlipDecoder d;
  std::vector<std::string> frames;
  for (char c : stream) {
    if (auto f = d.Feed(static_cast<uint8_t>(c))) frames.push_back(*f);
  }
  return frames;
}

TEST(SlipTest, EncodeEscapesDelimiterAndEscapeBytes) {
  struct Case {
    std::string packet, wire;
  } cases[] = {
      {"", B({0xC0, 0xC0})},
      {"ab", B({0xC0, 'a', 'b', 0xC0})},
      {B({0xC0}), B({0xC0, 0xDB, 0xDC, 0xC0})},
      {B({0xDB}), B({0xC0, 0xDB, 0xDD, 0xC0})},
      // An escape-looking pair in the data is itself escaped.
      {B({0xDB, 0xDC}), B({0xC0, 0xDB, 0xDD, 0xDC, 0xC0})},
      {B({0x01, 0xC0, 0xDB, 0x02}), B({0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.wire, SlipEncode(c.packet));
}

TEST(SlipTest, DecodesStreams) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
  } cases[] = {
      {"plain", B({0xC0, 1, 2, 0xC0}), {B({1, 2})}},
      {"escaped end", B({0xC0, 1, 0xDB, 0xDC, 2, 0xC0}), {B({1, 0xC0, 2})}},
      {"escaped escape", B({0xC0, 0xDB, 0xDD, 0xC0}), {B({0xDB})}},
      {"noise outside frames is ignored", B({7, 8, 0xC0, 1, 0xC0, 9}), {B({1})}},
      {"empty frames yield nothing", B({0xC0, 0xC0, 0xC0, 5, 0xC0}), {B({5})}},
      {"two frames back to back", B({0xC0, 1, 0xC0, 0xC0, 2, 0xC0}), {B({1}), B({2})}},
      {"invalid escape drops the frame, the next one decodes",
       B({0xC0, 1, 0xDB, 0x01, 2, 0xC0, 0xC0, 3, 0xC0}),
       {B({3})}},
      {"escape before a delimiter drops the frame", B({0xC0, 1, 0xDB, 0xC0, 0xC0, 4, 0xC0}), {B({4})}},
      {"unfinished frame yields nothing", B({0xC0, 1, 2}), {}},
  };
  // The name identifies the failing row, since the frames are raw bytes and hard to read in a
  // report.
  for (const Case& c : cases) EXPECT_EQ(c.frames, DecodeAll(c.stream)) << c.name;
}

TEST(SlipTest, EveryByteValueSurvivesTheRoundTrip) {
  std::string packet;
  // The loop variable is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  // The packet includes both special bytes, so the wire holds 256 + 2 escapes + 2 delimiters = 260
  // bytes.
  for (int b = 0; b < 256; ++b) packet.push_back(static_cast<char>(b));
  std::string wire = SlipEncode(packet);
  // Only the two delimiters may carry 0xC0.
  EXPECT_EQ(2u, std::count(wire.begin(), wire.end(), '\xC0'));
  EXPECT_EQ(std::vector<std::string>{packet}, DecodeAll(wire));
}

}  // namespace
}  // namespace glowdeck::usb
