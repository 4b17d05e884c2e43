/*
 * Builds each expression on the first call of its accessor and returns the same object from then
 * on; the function-local static makes that first build thread-safe. A pattern that RE2 rejects
 * aborts the process.
 */
#include "tallymeter/patterns.hpp"

#include <cstdlib>

namespace glowdeck::tallymeter {
namespace {

// Never destroyed: threads may still match while the process exits.
const RE2& Compiled(const char* pattern) {
  auto* re = new RE2(pattern);
  if (!re->ok()) std::abort();
  return *re;
}

}  // namespace

const RE2& ThrottlingPattern() {
  static const RE2& re = Compiled(R"(\b429\b)");
  return re;
}

const RE2& SignInMarkerPattern() {
  static const RE2& re = Compiled(R"(\[([a-z0-9._-]+):browser-sign-in-required (https://[^\s\]]+)\])");
  return re;
}

const RE2& InventoryLinePattern() {
  // The label group is greedy, so "(Cursor (beta))" yields "Cursor (beta)".
  static const RE2& re = Compiled(R"(^([a-z0-9._-]+):\s+(enabled|disabled)(\s+default)?\s+\((.*)\)\s*$)");
  return re;
}

const RE2& LooseVersionPattern() {
  static const RE2& re = Compiled(R"(\bv?([0-9]+)\.([0-9]+)(?:\.([0-9]+))?\b)");
  return re;
}

}  // namespace glowdeck::tallymeter
