// Request heads and chunked bodies as a client may send them: parsing never
// fails in any way but a refusal, and what is accepted is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpserver/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::httpserver;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t end = FindHeadEnd(in);
  if (end != std::string_view::npos) {
    HeadResult r = ParseRequestHead(in.substr(0, end));
    if (r.ok) {
      if (r.head.method.empty() || r.head.target.empty()) std::abort();
      if (r.head.framing != RequestHead::Framing::kLength && r.head.content_length != 0) std::abort();
    } else if (r.fault.status != 400 && r.fault.status != 501 && r.fault.status != 505) {
      std::abort();
    }
  }
  // The same bytes as a chunked body, fed in two pieces with a small room.
  ChunkedDecoder d;
  std::string out;
  std::string pending(in.substr(0, size / 2));
  size_t fed = pending.size();
  for (int round = 0; round < 100000; ++round) {
    size_t used = 0;
    auto step = d.Feed(pending, used, out, 7);
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
    if (step != ChunkedDecoder::Step::kMore) break;
    if (used == 0) {
      if (fed == size) break;
      pending.append(in.substr(fed));
      fed = size;
    }
  }
  if (out.size() > size) std::abort();
  return 0;
}
