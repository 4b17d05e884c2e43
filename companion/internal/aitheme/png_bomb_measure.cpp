// Run by hand: what one decompression bomb costs the picture paths. Builds a
// PNG of a few pixels whose compressed text chunk (or colour profile) holds
// MiB of zeros, then runs it through the concept picture check or the
// decode-and-reduce step of the scene loops, and prints the verdict and the
// time taken. Peak memory comes from outside:
//
//   /usr/bin/time -v aitheme_png_bomb_measure [check|decode] [text|profile] [MiB, default 2048]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aitheme/concept_image.hpp"
#include "base/encoding.hpp"
#include "testing/png_builder/png_builder.hpp"

namespace {

// The message and, under it, each cause the error wraps.
std::string ChainText(const glowdeck::Error& err) {
  std::string text = err.Message();
  for (auto causes = err.node().Causes(); !causes.empty(); causes = causes[0].node().Causes()) {
    text += " <- " + causes[0].Message();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace glowdeck;
  const std::string_view path = argc > 1 ? argv[1] : "check";
  const std::string_view kind = argc > 2 ? argv[2] : "text";
  const size_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048;
  const std::string chunk = kind == "profile" ? testing::ZeroProfileChunk(mib) : testing::ZeroTextChunk(mib);
  const std::string png = testing::WithChunkAfterHeader(testing::BlankPNG(240, 128), chunk);
  const std::string b64 = Base64Encode(png);
  fmt::print("picture: {} bytes, {} chunk holding {} MiB of zeros\n", png.size(), kind, mib);

  const auto start = std::chrono::steady_clock::now();
  std::string verdict;
  if (path == "decode") {
    auto r = aitheme::DecodeResizePNG(b64, 240, 128);
    verdict = r ? "decoded" : "refused: " + ChainText(r.error());
  } else {
    auto r = aitheme::ValidateConceptImage(b64, "image/png");
    verdict = r ? "accepted" : "refused: " + ChainText(r.error());
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} {}: {} in {:.1f} ms\n", path, kind, verdict, ms);
  return 0;
}
