// The outcome of one display cycle: built by provider selection and the
// cycle, consumed by sending. Carries the chosen frame before decoration and
// why it was chosen; a usage failure travels in err/errKind/errOp so that the
// frame can still be shown before the cycle counts as failed.
#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "daemon/runtime_error.hpp"
#include "protocol/frame.hpp"

namespace glowdeck::daemon {

struct CycleResult {
  protocol::Frame frame;  // before decoration
  Time frameAt{};         // when the usage was collected; the last good time after a send
  std::string reason;
  std::string detail;
  RuntimeErrorKind errKind;  // "" when usage did not fail
  std::string errOp;         // "select-provider", "collect-usage" or "fetch-usage"
  std::optional<Error> err;  // the usage failure
  bool lastGoodFallback = false;
  std::string errSource;  // "collector" or "tallymeter"
  std::string source;     // usage source shown in the sent-frame line
  bool fresh = false;     // neither stale nor unavailable
  std::string activityDetail;
  Time usageAt{};  // the time the reset countdowns refer to
  bool busy = false;
};

}  // namespace glowdeck::daemon
