// Bytes from the ROM loader: the decoder takes any stream, and every packet
// it yields survives encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usb/slip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck::usb;
  SlipDecoder decoder;
  for (size_t i = 0; i < size; ++i) {
    auto packet = decoder.Feed(data[i]);
    if (!packet) continue;
    if (packet->empty()) std::abort();  // back-to-back delimiters never yield a packet
    SlipDecoder again;
    std::optional<std::string> echoed;
    for (unsigned char b : SlipEncode(*packet)) echoed = again.Feed(b);
    if (echoed != packet) std::abort();
  }
  return 0;
}
