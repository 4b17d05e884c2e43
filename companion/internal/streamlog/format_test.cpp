/*
 * Checks the line format from both sides: what FrameLine and StreamStartText write must come back
 * unchanged through SplitStampedLine and StreamStartLabel. Malformed stamps, labels and escapes
 * must give nullopt, and ReadFileTail is tried against a small file and a missing one.
 */
#include "streamlog/format.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::streamlog {
namespace {

using namespace std::chrono_literals;

TEST(StreamLogFormat, FramedLineSplitsBackIntoStampAndText) {
  const Time t = FromUnix(1767225600, 120'000'000);
  const std::string line = FrameLine(t, "sent frame -> usb");
  EXPECT_EQ("2026-01-01T00:00:00.12Z sent frame -> usb\n", line);
  // The final "\n" is cut off first, because SplitStampedLine would leave it in the text.
  auto split = SplitStampedLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(split);
  EXPECT_EQ(t, split->time);
  EXPECT_EQ("sent frame -> usb", split->text);
  EXPECT_FALSE(SplitStampedLine("not-a-stamp text"));
  // A valid stamp alone is refused too, as no blank follows it.
  EXPECT_FALSE(SplitStampedLine("2026-01-01T00:00:00Z"));
}

TEST(StreamLogFormat, MarkerLabelRoundTripsThroughQuoting) {
  for (std::string label : {"com.tallymeter-display.daemon", "odd \"label\" with\\slash", "tab\there", "é ünï"}) {
    const std::string text = StreamStartText(label);
    EXPECT_TRUE(text.starts_with("runtime event=stream-start label=\"")) << text;
    EXPECT_EQ(label, StreamStartLabel(text).value_or("<none>")) << text;
  }
  EXPECT_FALSE(StreamStartLabel("runtime event=stream-stop label=\"x\""));
  EXPECT_FALSE(StreamStartLabel("runtime event=stream-start label=\"open"));
}

TEST(StreamLogFormat, QuotedValuesReadLikeGo) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"("plain" rest)", "plain"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\x41\101\u00e9\U0001F600\n")", "AA\xC3\xA9\xF0\x9F\x98\x80\n"},
      {R"("\q")", std::nullopt},
      {R"("\'")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {"\"line\nbreak\"", std::nullopt},
      {R"(unquoted)", std::nullopt},
      {R"("unterminated)", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = ReadQuotedValue(in);
    EXPECT_EQ(want, got ? std::optional<std::string>(got->first) : std::nullopt) << in;
  }
  // Five letters and two quotes make 7; " rest" is not counted.
  EXPECT_EQ(7u, ReadQuotedValue(R"("plain" rest)")->second);
  // Control bytes and invalid UTF-8 must survive quoting as well.
  for (std::string v : {"", "x y", "\x01\x7f", "\xff bad utf8"}) EXPECT_EQ(v, ReadQuotedValue(Quote(v))->first);
}

TEST(StreamLogFormat, FileTailIsTheLastBytesOrAll) {
  testing::TempDir dir("streamlog");
  const std::string path = dir / "log";
  ASSERT_TRUE(WriteFilePlain(path, "0123456789"));
  EXPECT_EQ("789", ReadFileTail(path, 3).value());
  // Asking for more than the file holds starts at offset 0.
  EXPECT_EQ("0123456789", ReadFileTail(path, 100).value());
  EXPECT_EQ("", ReadFileTail(path, 0).value());
  auto missing = ReadFileTail(dir / "none", 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

}  // namespace
}  // namespace glowdeck::streamlog
