// ZIP archives made in memory by tests: theme packs, and the raw bytes that
// fault tests then patch.
#pragma once

#include <string>
#include <vector>

namespace glowdeck::testing {

struct ZipItem {
  std::string name;
  std::string data;
  bool dir = false;
  bool store = false;  // no compression
};

// The archive's bytes, entries in the given order. Throws std::runtime_error
// when libzip refuses an item.
std::string MakeZip(const std::vector<ZipItem>& items);

}  // namespace glowdeck::testing
