/*
 * Runs the text-sprite checker on small hand-written sprites and compares the outcome with an
 * exact string, so a changed word in a message fails a test just as a changed rule does. Helpers
 * build the input text, flatten a Status to a string and wrap primitives into a parsed spec. The
 * tests go from line splitting, through single sprites that break one rule at a time and sit at
 * the limits, to whole asset lists checked against the primitives that draw them.
 */
#include "themepack/sprite.hpp"

#include <gtest/gtest.h>

namespace glowdeck::themepack {
namespace {

// A static sprite: width 3, height 2, two colours.
constexpr std::string_view kStatic = "TMI1\n3 2\n2\n#000000\n#ffFFff\n3a\na2.\n";

// Turns success into "ok" and failure into its message, so one table column can hold both kinds of
// expectation.
std::string Check(std::string_view path, std::string_view data) {
  auto st = ValidateSpriteAsset(path, data);
  return st ? "ok" : st.error().Message();
}

// Nothing separates colours from rows, so colours must end with its own line feed. "TMI1", "3 1",
// "2", two colour lines and "3a" give the magic, the dimensions, the count, both colours and then
// the row "3a".
std::string Sprite(std::string_view magic, std::string_view dims, std::string_view palette_size,
                   std::string_view colours, std::string_view rows) {
  return fmt::format("{}\n{}\n{}\n{}{}", magic, dims, palette_size, colours, rows);
}

TEST(SpriteLinesTest, LineEndsAndBlanks) {
  // The lone CR inside "c\rd" vanishes without splitting the line, giving "cd". The last two lines
  // are blank once trimmed, so they fall away with the end of the text.
  EXPECT_EQ(SpriteAssetLines("a\r\nb \t\n\tc\rd \n\n \t\n"), (std::vector<std::string>{"a", "b", "cd"}));
  // An empty line in the middle is kept. It counts as a row, which is why the later case with rows
  // "\n3a" reports 2 rows.
  EXPECT_EQ(SpriteAssetLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SpriteAssetLines(" \r\n\t\n").empty());
  // The second row, "a2.", shows that a token without a count is one pixel: 1 + 2 fills the width
  // of 3.
  EXPECT_EQ(Check("/themes/a.tmi", std::string(kStatic)), "ok");
  std::string crlf;
  for (char c : kStatic) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Check("/themes/a.tmi", crlf), "ok");
}

TEST(SpriteCheckTest, Messages) {
  const std::string colours = "#000000\n#ffffff\n";
  const std::string p = "/themes/u/a.tmi";
  const std::string a = "/themes/u/a.tma";
  struct Case {
    std::string path, data, want;
  };
  const Case cases[] = {
      {"/themes/u/a.gif", std::string(kStatic), "sprite asset /themes/u/a.gif must be .tmi or .tma"},
      {p, " \n\t\r\n", "sprite asset /themes/u/a.tmi is empty"},
      {p, "TMI1\n" + std::string(513, 'x'), "sprite asset /themes/u/a.tmi line 1 exceeds 512 bytes"},
      {p, "TMI1\n1 1\n1\n#000000\n" + std::string(64, ' ') + "a", "ok"},  // blanks trimmed from the row
      {p, "TMI1\n1   1 \t     " + std::string(60, ' ') + "\n1\n#000000\na", "ok"},
      {p, "TMI1\n1 1 " + std::string(60, '1') + "\n1\n#000000\na",
       "sprite asset /themes/u/a.tmi line 1 is 64 bytes, max 63 for a header line"},
      // Line 2 not a number: every line is a header line.
      {p, "TMI1\n64 1\nx\n#000000\n64a" + std::string(62, 'a'),
       "sprite asset /themes/u/a.tmi line 4 is 65 bytes, max 63 for a header line"},
      {p, "TMA1\n1 1 1 0\n1\n#000000\na", "sprite asset /themes/u/a.tmi is .tmi but contains a TMA1 payload"},
      {a, std::string(kStatic), "sprite asset /themes/u/a.tma is .tma but contains a TMI1 payload"},
      {p, "tmi1\n1 1\n1\n#000000\na", R"(sprite asset /themes/u/a.tmi has unsupported header "tmi1")"},
      {p, "TMI1 x\n1 1\n1\n#000000\na", R"(sprite asset /themes/u/a.tmi has unsupported header "TMI1 x")"},
      // Dimensions.
      {p, "TMI1", "sprite asset /themes/u/a.tmi: missing dimensions"},
      {p, Sprite("TMI1", "3x2", "2", colours, "3a\n3a"), "sprite asset /themes/u/a.tmi: dimensions must have 2 fields"},
      {a, Sprite("TMA1", "3 2 1", "2", colours, "3a\n3a"), "sprite asset /themes/u/a.tma: dimensions must have 4 fields"},
      {p, Sprite("TMI1", "+3 2", "2", colours, "3a\n3a"), "sprite asset /themes/u/a.tmi: width must be numeric"},
      {p, Sprite("TMI1", "3 -2", "2", colours, "3a\n3a"), "sprite asset /themes/u/a.tmi: height must be numeric"},
      {p, Sprite("TMI1", "0 2", "2", colours, "3a\n3a"), "sprite asset /themes/u/a.tmi: width/height must be > 0"},
      {p, Sprite("TMI1", "3 481", "2", colours, "3a\n3a"), "sprite asset /themes/u/a.tmi: width/height must be <= 480"},
      {p, Sprite("TMI1", "3 99999999999999999999", "2", colours, "3a"),
       "sprite asset /themes/u/a.tmi: height must be numeric"},
      {a, Sprite("TMA1", "3 1 x 0", "2", colours, "3a"), "sprite asset /themes/u/a.tma: frame count must be numeric"},
      {a, Sprite("TMA1", "3 1 1 x", "2", colours, "3a"), "sprite asset /themes/u/a.tma: fps must be numeric"},
      {a, Sprite("TMA1", "3 1 65 0", "2", colours, "3a"), "sprite asset /themes/u/a.tma frame count must be 1..64"},
      {a, Sprite("TMA1", "3 1 0 0", "2", colours, "3a"), "sprite asset /themes/u/a.tma frame count must be 1..64"},
      {a, Sprite("TMA1", "3 1 1 31", "2", colours, "3a"), "sprite asset /themes/u/a.tma fps must be 0..30"},
      // Palette.
      {p, "TMI1\n3 2\n2", "sprite asset /themes/u/a.tmi missing palette size"},
      {p, Sprite("TMI1", "3 1", "0", "", "3a"), "sprite asset /themes/u/a.tmi palette size must be 1..26"},
      {p, Sprite("TMI1", "3 1", "27", "", "3a"), "sprite asset /themes/u/a.tmi palette size must be 1..26"},
      {p, Sprite("TMI1", "3 1", "3", colours, ""), "sprite asset /themes/u/a.tmi missing palette colors"},
      {p, Sprite("TMI1", "3 1", "2", "#000000\n000000\n", "3a"),
       R"(sprite asset /themes/u/a.tmi has invalid palette color "000000")"},
      {p, Sprite("TMI1", "3 1", "2", "#000000\n#0000000\n", "3a"),
       R"(sprite asset /themes/u/a.tmi has invalid palette color "#0000000")"},
      // Rows.
      {p, Sprite("TMI1", "3 2", "2", colours, "3a"), "sprite asset /themes/u/a.tmi has 1 rows, want 2"},
      {p, Sprite("TMI1", "3 1", "2", colours, "\n3a"), "sprite asset /themes/u/a.tmi has 2 rows, want 1"},
      {a, Sprite("TMA1", "3 1 2 0", "2", colours, "3a"), "sprite asset /themes/u/a.tma has 1 frame rows, want 2"},
      {a, Sprite("TMA1", "3 1 2 0", "2", colours, "3a\n2a"), "sprite asset /themes/u/a.tma row 1 has width 2, want 3"},
      {p, Sprite("TMI1", "3 1", "2", colours, "2a"), "sprite asset /themes/u/a.tmi row 0 has width 2, want 3"},
      {p, Sprite("TMI1", "3 1", "2", colours, "4a"), "sprite asset /themes/u/a.tmi row 0 has invalid RLE run"},
      {p, Sprite("TMI1", "3 1", "2", colours, "0a3a"), "sprite asset /themes/u/a.tmi row 0 has invalid RLE run"},
      {p, Sprite("TMI1", "3 1", "2", colours, "2a1"), "sprite asset /themes/u/a.tmi row 0 has invalid RLE run"},
      {p, Sprite("TMI1", "3 1", "2", colours, "481a"), "sprite asset /themes/u/a.tmi row 0 has invalid RLE run"},
      {p, Sprite("TMI1", "3 1", "2", colours, "1A2a"), "sprite asset /themes/u/a.tmi row 0 has invalid token 'A'"},
      {p, Sprite("TMI1", "3 1", "2", colours, "a\tb."), "sprite asset /themes/u/a.tmi row 0 has invalid token '\\t'"},
      {p, Sprite("TMI1", "3 1", "2", colours, "a2c"), "sprite asset /themes/u/a.tmi row 0 uses token 'c' outside palette"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.path, c.data), c.want) << c.data;

  // Boundaries: 480 wide, 26 colours, a stored line of exactly 512 bytes.
  std::string many;
  for (int i = 0; i < 26; ++i) many += "#000000\n";
  // One run fills the greatest width, using z, the token of the 26th colour.
  EXPECT_EQ(Check(p, Sprite("TMI1", "480 1", "26", many, "480z")), "ok");
  // Each colour line is 8 bytes, so 80 bytes are ten colours with the tokens a to j, and k is the
  // first letter outside.
  EXPECT_EQ(Check(p, Sprite("TMI1", "3 1", "10", many.substr(0, 80), "a1k.")),
            "sprite asset /themes/u/a.tmi row 0 uses token 'k' outside palette");
  std::string frames;
  // Height 1 times 64 frames needs 64 rows: an animation lists the rows of its frames one after
  // another.
  for (int i = 0; i < 64; ++i) frames += "3a\n";
  EXPECT_EQ(Check("/themes/u/a.tma", Sprite("TMA1", "3 1 64 30", "2", colours, frames)), "ok");
  // The 512-byte line passes the length check and fails later, when the 481st pixel runs past the
  // width of 480.
  EXPECT_EQ(Check(p, Sprite("TMI1", "480 1", "1", "#000000\n", std::string(512, 'a'))),
            "sprite asset /themes/u/a.tmi row 0 has invalid RLE run");
  // The line ending is not counted, so this line is exactly 512 bytes. It then trims to nothing
  // and is dropped, leaving only the magic line.
  EXPECT_EQ(Check(p, "TMI1\n" + std::string(512, ' ') + "\r\n"), "sprite asset /themes/u/a.tmi: missing dimensions");
  // One more blank fails, which shows that the 512 limit is measured before trimming.
  EXPECT_EQ(Check(p, "TMI1\n" + std::string(513, ' ') + "\r\n"),
            "sprite asset /themes/u/a.tmi line 1 exceeds 512 bytes");
}

// prims goes inside the array as it is, so several primitives are passed with commas between them.
// A failed parse is recorded and an empty spec returned, since a fatal gtest assertion cannot be
// used in a function that returns a value.
themespec::Spec SpecOf(std::string_view prims) {
  auto parsed = themespec::Parse(fmt::format(R"({{"v":1,"id":"demo","rev":1,"p":[{}]}})", prims));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().Message());
  return parsed ? parsed->spec : themespec::Spec{};
}

TEST(SpriteAssetsTest, WhichAssetsAreCheckedAndDrawnSizes) {
  // The run of 2 overflows the width of 1, a fault that shows up only if the asset is really
  // checked.
  const std::string bad = "TMI1\n1 1\n1\n#000000\n2a";
  // An image primitive that names a GIF: the GIF must be a text sprite.
  EXPECT_EQ(ValidateSpriteAssets({{"/themes/u/a.gif", "GIF89a"}}, SpecOf(R"({"type":"image","a":"/themes/u/a.gif"})"))
                .error()
                .Message(),
            "sprite asset /themes/u/a.gif must be .tmi or .tma");
  // A .tmi that nothing names is still checked; a GIF no sprite draws is not.
  EXPECT_EQ(ValidateSpriteAssets({{"/themes/u/x.gif", "junk"}, {"/themes/u/b.TMI", bad}}, SpecOf(R"({"t":"r"})"))
                .error()
                .Message(),
            "sprite asset /themes/u/b.TMI row 0 has invalid RLE run");
  // Here a primitive does name the asset, yet "junk" passes: this check does not look inside GIFs.
  EXPECT_TRUE(ValidateSpriteAssets({{"/themes/u/x.gif", "junk"}}, SpecOf(R"({"t":"g","a":"/themes/u/x.gif"})")));

  std::string rows;
  for (int i = 0; i < 100; ++i) rows += "100a\n";
  const std::string big = "TMA1\n100 100 1 0\n1\n#000000\n" + rows;
  // SpriteAsset holds only a view of the bytes, so big must outlive this list.
  const std::vector<SpriteAsset> assets = {{"/themes/u/big.tma", big}};
  // Stored at 100x100 but drawn at 64x64, so it passes: the limit is on the drawn size.
  EXPECT_TRUE(ValidateSpriteAssets(assets, SpecOf(R"({"t":"sp","w":64,"h":64,"a":"/themes/u/big.tma"})")));
  // Without w and h the sprite's own size counts. The asset is found through the state map, and
  // the index 1 includes the primitive before it.
  EXPECT_EQ(ValidateSpriteAssets(assets, SpecOf(R"({"t":"r"},{"t":"sp","sa":{"idle":"/themes/u/big.tma"}})"))
                .error()
                .Message(),
            "primitives[1] renders animated sprite /themes/u/big.tma at 100x100, max 80x80");
  // One side over 80 is enough to fail, however small the other is.
  EXPECT_EQ(ValidateSpriteAssets(assets, SpecOf(R"({"t":"sp","w":81,"h":10,"a":"/themes/u/big.tma"})")).error().Message(),
            "primitives[0] renders animated sprite /themes/u/big.tma at 81x10, max 80x80");
}

}  // namespace
}  // namespace glowdeck::themepack
