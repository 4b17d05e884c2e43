/*
 * Checks CompanionSheetIssue against sheets painted in memory, encoded as PNG and compared by the
 * exact sentence returned. SheetPainter draws in the same 80 x 80 units the check samples in, so a
 * case can be laid out to land on a limit or one sample beside it. Most rows start from a sheet
 * that passes, with a centred figure in each cell, and then spoil one cell; the others vary the
 * background, the size or the PNG bytes. The table is fully painted and encoded before the first
 * comparison runs.
 */
#include "aitheme/sheet_check.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "aitheme/concept_image.hpp"
#include "base/encoding.hpp"

namespace glowdeck::aitheme {
namespace {

using Px = std::array<uint8_t, 4>;
// Opaque on purpose: the alpha background is not recognised here, so sheets on this colour go
// through the median, the matte match and the flood fill.
constexpr Px kMagenta = {255, 0, 255, 255};
constexpr Px kFigure = {30, 120, 60, 255};
constexpr Px kClear = {0, 0, 0, 0};

// A 4x2 sheet painted in sample units: a rectangle of samples [m0, m1) x
// [l0, l1) of a cell covers every pixel those samples are read from.
struct SheetPainter {
  // Side of one cell in pixels; at the default 160 each sample stands for a block of 2 x 2 pixels.
  int cell;
  RGBAImage img;

  SheetPainter(int cell_side, Px background) : cell(cell_side) {
    // Four cells by two make 8 * cell * cell pixels of four bytes each.
    img = {4 * cell, 2 * cell, std::vector<uint8_t>(static_cast<size_t>(8) * cell * cell * 4)};
    for (size_t i = 0; i < img.pixels.size(); i += 4) std::copy(background.begin(), background.end(), &img.pixels[i]);
  }
  // Overwrites what was there, alpha included, so the last fill wins where two overlap. The upper
  // bounds are exclusive: samples 20 to 60 make 40, which at cell 160 are pixels 40 to 119 of the
  // cell.
  void Fill(int k, int m0, int l0, int m1, int l1, Px c) {
    const int x0 = cell * (k % 4);
    const int y0 = k >= 4 ? cell : 0;
    for (int y = y0 + cell * l0 / 80; y < y0 + cell * l1 / 80; ++y) {
      for (int x = x0 + cell * m0 / 80; x < x0 + cell * m1 / 80; ++x) {
        std::copy(c.begin(), c.end(), &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4]);
      }
    }
  }
  void FillCell(int k, Px c) { Fill(k, 0, 0, 80, 80, c); }
  // One centred figure covering a quarter of the cell.
  void Figures() {
    // 40 x 40 gives 1600 opaque samples, with 20 clear ones on each side, so the edge is
    // untouched.
    for (int k = 0; k < 8; ++k) Fill(k, 20, 20, 60, 60, kFigure);
  }
  std::string PNG() const {
    auto b64 = EncodePNG(img);
    // Records the failure without ending the test; the fallback below then keeps an empty result
    // from being dereferenced.
    EXPECT_TRUE(b64);
    return b64 ? *b64 : "";
  }
};

std::string FiguresOn(Px background, int cell = 160) {
  SheetPainter p(cell, background);
  p.Figures();
  return p.PNG();
}

// paint runs after the figures are drawn, so a case that needs other shapes in a cell first has to
// cover the standard figure with magenta.
std::string Painted(const std::function<void(SheetPainter&)>& paint, int cell = 160) {
  SheetPainter p(cell, kMagenta);
  p.Figures();
  paint(p);
  return p.PNG();
}

// Opaque white throughout. With the sizes used here the answer comes from the grid check, before a
// cell is looked at.
std::string SizedPNG(int w, int h) {
  RGBAImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 255)};
  auto b64 = EncodePNG(img);
  EXPECT_TRUE(b64);
  return b64 ? *b64 : "";
}

TEST(CompanionSheetIssueTest, Table) {
  const std::string grid = "expected a 4-column, 2-row square-frame grid";
  // Names frame 1 because the whole sheet has the same background and the first cell already
  // fails.
  const std::string neither_white = "frame 1: background #ffffff is neither alpha nor a magenta matte";
  struct Case {
    const char* name;
    std::string sheet;
    std::string want;
  };
  // Edge cases rest on the 316 edge samples. A left band 5 samples wide takes 88 of them, which
  // leaves the median magenta, so the band must match within 24 per channel. A figure 15 samples
  // wide at the top leaves 301 matching and passes; one of 16 leaves 300 and fails.
  const Case cases[] = {
      {"1536x768 on magenta: 384-pixel cells", FiguresOn(kMagenta, 384), ""},
      {"figures on a transparent sheet", FiguresOn(kClear), ""},
      {"1536x767", SizedPNG(1536, 767), grid},
      {"1535x768", SizedPNG(1535, 768), grid},
      {"1200x640", SizedPNG(1200, 640), grid},
      {"1534x767: odd height", SizedPNG(1534, 767), grid},
      {"not a png", Base64Encode("GIF89a not a picture"), "invalid sprite PNG"},
      {"a png cut short", Base64Encode(Base64Decode(FiguresOn(kMagenta)).value().substr(0, 200)),
       "invalid sprite PNG"},
      {"white", FiguresOn({255, 255, 255, 255}), neither_white},
      {"white and grey checkerboard",
       Painted([](SheetPainter& p) {
         // The edge holds 158 samples of each colour. Sorted, the greys take places 0 to 157 and
         // the median is read at 158, the first white, hence ffffff in the message.
         for (int l = 0; l < 80; ++l) {
           for (int m = 0; m < 80; ++m) {
             p.Fill(0, m, l, m + 1, l + 1, (m + l) % 2 ? Px{255, 255, 255, 255} : Px{200, 200, 200, 255});
           }
         }
       }),
       "frame 1: background #ffffff is neither alpha nor a magenta matte"},
      {"matte 250,10,245", FiguresOn({250, 10, 245, 255}), ""},
      {"matte 200,150,200: green 50 below", FiguresOn({200, 150, 200, 255}), ""},
      {"matte 200,151,200: green 49 below", FiguresOn({200, 151, 200, 255}),
       "frame 1: background #c897c8 is neither alpha nor a magenta matte"},
      {"matte 119,0,255: red too low", FiguresOn({119, 0, 255, 255}),
       "frame 1: background #7700ff is neither alpha nor a magenta matte"},
      {"a left band 24 off the matte", Painted([](SheetPainter& p) { p.Fill(0, 0, 0, 5, 80, {231, 24, 255, 255}); }),
       ""},
      {"a left band 25 off the matte", Painted([](SheetPainter& p) { p.Fill(0, 0, 0, 5, 80, {230, 25, 255, 255}); }),
       "frame 1: uneven background #ff00ff or clipped subject"},
      {"figure touching the top edge, 15 samples wide",
       Painted([](SheetPainter& p) { p.Fill(1, 30, 0, 45, 20, kFigure); }), ""},
      {"figure touching the top edge, 16 samples wide",
       Painted([](SheetPainter& p) { p.Fill(1, 30, 0, 46, 20, kFigure); }),
       "frame 2: uneven background #ff00ff or clipped subject"},
      {"empty transparent cell", Painted([](SheetPainter& p) { p.FillCell(2, kClear); }),
       "frame 3: no usable subject/matte (background alpha, 100% transparent)"},
      {"empty magenta cell", Painted([](SheetPainter& p) { p.FillCell(5, kMagenta); }),
       "frame 6: no usable subject/matte (background #ff00ff, 100% transparent)"},
      // Between the ring alone (316) and a tenth of the samples (640).
      {"figure leaving 624 samples clear",
       Painted([](SheetPainter& p) { p.Fill(4, 2, 2, 78, 78, kFigure); }),
       "frame 5: no usable subject/matte (background #ff00ff, 9% transparent)"},
      {"figure leaving exactly 640 samples clear",
       Painted([](SheetPainter& p) {
         // 78 x 73 is 5694 samples, and the strip below adds 66: 5760 opaque, 640 clear.
         p.Fill(4, 1, 1, 79, 74, kFigure);
         p.Fill(4, 1, 74, 67, 75, kFigure);
       }),
       ""},
      {"figure filling the cell inside the edge row",
       Painted([](SheetPainter& p) { p.Fill(4, 1, 1, 79, 79, kFigure); }),
       "frame 5: no usable subject/matte (background #ff00ff, 4% transparent)"},
      // Were the enclosed hole removed, 1216 samples would be transparent.
      {"enclosed magenta hole stays opaque",
       Painted([](SheetPainter& p) {
         // Leaves only the 316 edge samples clear, 4% once rounded down. The fill starts there and
         // cannot cross the figure to the 900 samples of the hole.
         p.Fill(7, 1, 1, 79, 79, kFigure);
         p.Fill(7, 25, 25, 55, 55, kMagenta);
       }),
       "frame 8: no usable subject/matte (background #ff00ff, 4% transparent)"},
      {"a prop of 600 samples beside 1600: 72%",
       Painted([](SheetPainter& p) { p.Fill(3, 62, 20, 77, 60, kFigure); }),
       ""},
      {"figure 900 and prop 600: exactly 60%",
       Painted([](SheetPainter& p) {
         // Removes the standard figure, which would otherwise bridge the gap between the two new
         // shapes.
         p.Fill(0, 20, 20, 60, 60, kMagenta);
         p.Fill(0, 10, 20, 40, 50, kFigure);
         p.Fill(0, 50, 20, 70, 50, kFigure);
       }),
       ""},
      {"figure 900 and prop 630: below 60%",
       Painted([](SheetPainter& p) {
         p.Fill(0, 20, 20, 60, 60, kMagenta);
         p.Fill(0, 10, 20, 40, 50, kFigure);
         // One column more than in the case before: 21 x 30 is 630, and 900 of 1530 is under 59%.
         p.Fill(0, 50, 20, 71, 50, kFigure);
       }),
       "frame 1: several separate shapes instead of one isolated subject (scenery or props were drawn)"},
      {"shapes touching only at a corner are separate",
       Painted([](SheetPainter& p) {
         p.Fill(0, 20, 20, 60, 60, kMagenta);
         // Ends at sample 39,39 while the next square starts at 40,40. Diagonal samples are not
         // neighbours, so each shape holds 900 of 1800, or 50%.
         p.Fill(0, 10, 10, 40, 40, kFigure);
         p.Fill(0, 40, 40, 70, 70, kFigure);
       }),
       "frame 1: several separate shapes instead of one isolated subject (scenery or props were drawn)"},
      {"only the first failing cell is named",
       Painted([](SheetPainter& p) {
         // Painted before cell 3 but checked after it, so the answer follows the cell order and
         // not the painting order.
         p.FillCell(6, {255, 255, 255, 255});
         p.FillCell(3, {255, 255, 255, 255});
       }),
       "frame 4: background #ffffff is neither alpha nor a magenta matte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, CompanionSheetIssue(c.sheet));
  }
}

}  // namespace
}  // namespace glowdeck::aitheme
