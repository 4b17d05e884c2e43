// Run by hand: what one wide answer of the AI service costs the picture
// path. A loopback double answers the image request with a body of the
// largest size taken (or the given MiB) made of "[{},{},...]" or "[[],[],...]"
// (values cost tree far beyond their text); the program prints the verdict
// and its own peak and resident memory before and after. The double's copy
// of the body counts in every figure alike.
//
//   aitheme_wide_answer_measure [objects|arrays] [MiB, default 8]
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "aitheme/concept_image.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"

namespace {

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace glowdeck;
  const std::string_view kind = argc > 1 ? argv[1] : "objects";
  const size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) << 20 : aitheme::kConceptImageBytes;
  const std::string_view item = kind == "arrays" ? "[]" : "{}";
  std::string body = "[";
  body += item;
  while (body.size() + item.size() + 2 <= bytes) {
    body += ',';
    body += item;
  }
  body += ']';

  testing::FakeAIService fake;
  if (!fake.Start()) {
    fmt::print(stderr, "the service double did not start\n");
    return 1;
  }
  fake.Script("/v1/images/generations", {.body = body});
  const aitheme::ServiceEndpoint endpoint = fake.Endpoint();
  auto client = aitheme::NewServiceClient(endpoint);
  fmt::print("answer: {} bytes of [{},...]\n", body.size(), item);
  body.clear();
  body.shrink_to_fit();

  const long peak_before = PeakKiB();
  const long resident_before = ResidentKiB();
  auto r = aitheme::CreateConceptImage(Context::Background(), aitheme::ImageService{*client, endpoint},
                                       "sk-measure-key-000000", "draw", std::nullopt);
  fmt::print("verdict: {}\n", r ? "accepted" : "refused: " + r.error().Message());
  fmt::print("peak RSS {} KiB before the request, {} KiB after (+{:.1f} MiB); resident {} KiB before, {} KiB after\n",
             peak_before, PeakKiB(), (PeakKiB() - peak_before) / 1024.0, resident_before, ResidentKiB());
  return 0;
}
