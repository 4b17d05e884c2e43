// The display stream as the sub-rooms see it: its record for a target, a
// start (a fresh frame from the worker, or setup where there is none) and
// the waits for a fresh frame. The Server implements it.
#pragma once

#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/records.hpp"

namespace glowdeck::companionapi {

struct StreamInspectInputs;

class DisplayStreamAccess {
 public:
  virtual ~DisplayStreamAccess() = default;

  // What a stream inspection of this server reads: its clock, its log, its
  // service label and the background service's state.
  virtual StreamInspectInputs StreamInputs() = 0;
  // The display stream record of target, attached to the device.
  virtual DeviceInfo WithDisplayStream(const Context& ctx, std::string_view target, DeviceInfo device) = 0;
  // Asks the worker for a fresh frame (or runs setup where there is none).
  [[nodiscard]] virtual Status StartDisplayStream(const Context& ctx, std::string_view target) = 0;
  // Waits for a frame sent at or after since, healthy for target; a wait
  // that runs out returns the last record. UpTo stops early when the
  // stream reports that pairing is required; AfterPair does not. Both stop
  // when the stream waits on provider setup the user has to finish.
  virtual DisplayStreamInfo WaitForFreshDisplayStreamUpTo(const Context& ctx, std::string_view target, Time since,
                                                          Duration timeout) = 0;
  virtual DisplayStreamInfo WaitForFreshDisplayStreamAfterPair(const Context& ctx, std::string_view target, Time since,
                                                               Duration timeout) = 0;
};

}  // namespace glowdeck::companionapi
