/*
 * Judges a drawn pose sheet from 80 x 80 samples of each of its eight cells. CompanionSheetIssue
 * decodes the PNG, checks the grid and hands the cells to SheetCellIssue in reading order,
 * stopping at the first sentence that comes back. Within a cell, the edge samples settle what the
 * background is, a flood fill from that edge turns a coloured matte transparent, and counts of
 * transparent and of connected opaque samples decide the rest. The order matters, because those
 * counts read the alpha that the fill has written.
 */
#include "aitheme/sheet_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "aitheme/concept_image.hpp"

namespace glowdeck::aitheme {
namespace {

constexpr int kSheetSide = kSheetSampleSide;
constexpr int kSheetSamples = kSheetSide * kSheetSide;
// 316 samples: 80 on each of the four sides, less the four corners that would otherwise count
// twice.
constexpr int kSheetRing = 4 * kSheetSide - 4;
// The limit holds for each colour channel alone, not for a distance over all three: against
// 255,0,255 the colour 231,24,255 is near and 230,25,255 is not.
constexpr int kSheetCloseness = 24;

struct SheetSample {
  uint8_t r, g, b, a;
  bool Transparent() const { return a < 128; }
  bool Near(int cr, int cg, int cb) const {
    return std::abs(r - cr) <= kSheetCloseness && std::abs(g - cg) <= kSheetCloseness &&
           std::abs(b - cb) <= kSheetCloseness;
  }
};

// The outer edge of the sample grid: top and bottom of every column, then
// left and right of every inner row.
std::vector<int> SheetRingIndices() {
  std::vector<int> ring;
  ring.reserve(kSheetRing);
  for (int m = 0; m < kSheetSide; ++m) {
    ring.push_back(m);
    ring.push_back((kSheetSide - 1) * kSheetSide + m);
  }
  for (int l = 1; l < kSheetSide - 1; ++l) {
    ring.push_back(l * kSheetSide);
    ring.push_back(l * kSheetSide + kSheetSide - 1);
  }
  return ring;
}

// At least 95% of the ring, in whole samples.
bool SheetMostOfRing(int count) { return count * 100 >= 95 * kSheetRing; }

// Calls f with each 4-connected neighbour of sample i inside the grid.
template <class F>
void ForEachSheetNeighbour(int i, F&& f) {
  const int m = i % kSheetSide;
  const int l = i / kSheetSide;
  const std::array<std::pair<int, int>, 4> next = {{{m - 1, l}, {m + 1, l}, {m, l - 1}, {m, l + 1}}};
  for (auto [nm, nl] : next) {
    // Without this test the left neighbour of column 0 would be the last column of the row above,
    // and shapes would join across the cell's edges.
    if (nm < 0 || nl < 0 || nm >= kSheetSide || nl >= kSheetSide) continue;
    f(nl * kSheetSide + nm);
  }
}

// The size of the largest 4-connected group of opaque samples.
int SheetLargestShape(const std::vector<SheetSample>& s) {
  std::vector<uint8_t> seen(kSheetSamples, 0);
  std::vector<int> stack;
  int best = 0;
  for (int start = 0; start < kSheetSamples; ++start) {
    if (seen[start] || s[start].Transparent()) continue;
    int size = 0;
    // Marked when pushed rather than when popped, so no sample enters the stack twice and size
    // counts it once.
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      ++size;
      ForEachSheetNeighbour(i, [&](int j) {
        if (seen[j] || s[j].Transparent()) return;
        seen[j] = 1;
        stack.push_back(j);
      });
    }
    best = std::max(best, size);
  }
  return best;
}

std::string SheetCellIssue(const RGBAImage& img, int k, const std::vector<int>& ring) {
  const int cw = img.width / 4;
  const int ch = img.height / 2;
  const int x0 = cw * (k % 4);
  const int y0 = k >= 4 ? ch : 0;
  const int frame = k + 1;
  std::vector<SheetSample> s(kSheetSamples);
  for (int l = 0; l < kSheetSide; ++l) {
    // Reads the middle of the l-th of 80 bands: with ch 160, row 0 reads pixel 1 and row 79 pixel
    // 159. The product is taken in 64 bits so that it cannot overflow int.
    const int y = y0 + static_cast<int>(int64_t{ch} * (2 * l + 1) / (2 * kSheetSide));
    for (int m = 0; m < kSheetSide; ++m) {
      const int x = x0 + static_cast<int>(int64_t{cw} * (2 * m + 1) / (2 * kSheetSide));
      const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      s[l * kSheetSide + m] = {p[0], p[1], p[2], p[3]};
    }
  }

  int ring_transparent = 0;
  std::array<std::vector<uint8_t>, 3> channels;
  for (auto& c : channels) c.reserve(kSheetRing);
  for (int i : ring) {
    if (s[i].Transparent()) ++ring_transparent;
    channels[0].push_back(s[i].r);
    channels[1].push_back(s[i].g);
    channels[2].push_back(s[i].b);
  }
  std::string background = "alpha";
  if (!SheetMostOfRing(ring_transparent)) {
    std::array<int, 3> median{};
    for (int c = 0; c < 3; ++c) {
      std::sort(channels[c].begin(), channels[c].end());
      // The upper middle of 316 sorted values. A subject touching a small part of the edge barely
      // moves it, where a mean would drift towards the subject's colour.
      median[c] = channels[c][kSheetRing / 2];
    }
    const auto [mr, mg, mb] = median;
    background = fmt::format("#{:02x}{:02x}{:02x}", mr, mg, mb);
    // Red and blue must reach 120 and green must lie at least 50 below the lower of them:
    // 200,150,200 passes, 200,151,200 does not.
    if (mr < 120 || mb < 120 || std::min(mr, mb) - mg < 50) {
      return fmt::format("frame {}: background {} is neither alpha nor a magenta matte", frame, background);
    }
    auto matte = [&](const SheetSample& v) { return v.Transparent() || v.Near(mr, mg, mb); };
    int ring_matte = 0;
    for (int i : ring) ring_matte += matte(s[i]) ? 1 : 0;
    // 301 of the 316 edge samples must match, so a subject may cover at most 15 of them.
    if (!SheetMostOfRing(ring_matte)) {
      return fmt::format("frame {}: uneven background {} or clipped subject", frame, background);
    }
    // Flood fill from the edge, so matte-coloured parts enclosed by the
    // figure stay with it.
    std::vector<uint8_t> seen(kSheetSamples, 0);
    std::vector<int> stack;
    for (int i : ring) {
      if (!seen[i] && matte(s[i])) {
        seen[i] = 1;
        stack.push_back(i);
      }
    }
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      // Clearing alpha hands the result on: the counts below and SheetLargestShape look only at
      // Transparent().
      s[i].a = 0;
      ForEachSheetNeighbour(i, [&](int j) {
        if (seen[j] || !matte(s[j])) return;
        seen[j] = 1;
        stack.push_back(j);
      });
    }
  }

  int transparent = 0;
  for (const auto& v : s) transparent += v.Transparent() ? 1 : 0;
  // Accepts 640 to 6272 transparent samples out of 6400, so at least 128 opaque ones are left for
  // the shape check.
  if (transparent < kSheetSamples / 10 || transparent > kSheetSamples * 98 / 100) {
    return fmt::format("frame {}: no usable subject/matte (background {}, {}% transparent)", frame, background,
                       transparent * 100 / kSheetSamples);
  }
  const int largest = SheetLargestShape(s);
  // 60% in whole numbers: a largest shape of 900 passes among 1500 opaque samples and fails among
  // 1530.
  if (100 * largest < 60 * (kSheetSamples - transparent)) {
    return fmt::format(
        "frame {}: several separate shapes instead of one isolated subject (scenery or props were drawn)", frame);
  }
  return "";
}

}  // namespace

std::string CompanionSheetIssue(std::string_view base64) {
  auto img = DecodePNG(base64);
  if (!img) return "invalid sprite PNG";
  const int w = img->width;
  const int h = img->height;
  // With w equal to 2h, w / 4 equals h / 2, so cells are square, and the divisions in
  // SheetCellIssue leave no remainder.
  if (w != 2 * h || w % 4 != 0 || h % 2 != 0) return "expected a 4-column, 2-row square-frame grid";
  const std::vector<int> ring = SheetRingIndices();
  for (int k = 0; k < 8; ++k) {
    if (std::string issue = SheetCellIssue(*img, k, ring); !issue.empty()) return issue;
  }
  return "";
}

}  // namespace glowdeck::aitheme
