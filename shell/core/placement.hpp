// Where a new main window goes. The shell remembers the last placement of
// its window in physical desktop pixels; a new window is put back there when
// that still lies on the monitors, moved inside the monitor under its centre
// otherwise, or left to the window system. All arithmetic is signed 64-bit
// and the results are clamped to the record's ranges.
#pragma once

#include <cstdint>
#include <vector>

namespace glowdeck::shell {

// The remembered placement. state: 2 nothing remembered, 1 a normal
// rectangle is known, 0 only "maximized" is known.
struct Placement {
  uint64_t sequence = 0;
  uint32_t state = 2;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool maximized = false;

  bool operator==(const Placement&) const = default;
};

struct Monitor {
  // Work area (the monitor without panels), physical pixels.
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // The smallest window allowed on it, physical pixels.
  uint32_t min_width = 960;
  uint32_t min_height = 640;
};

// ceil(960 × scale) × ceil(640 × scale), each held to 0..4294967295.
Monitor WithMinimumFor(Monitor m, double scale);

struct PlacementPlan {
  enum class Kind { kDefault, kRectangle, kMaximizedOnly };
  Kind kind = Kind::kDefault;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool maximized = false;

  bool operator==(const PlacementPlan&) const = default;
};

// The plan for a new window from the remembered placement. monitors is
// asked only when a rectangle is remembered.
template <class ListMonitors>
PlacementPlan PlanPlacement(const Placement& remembered, ListMonitors&& list_monitors);
PlacementPlan PlanPlacementOn(const Placement& remembered, const std::vector<Monitor>& monitors);

template <class ListMonitors>
PlacementPlan PlanPlacement(const Placement& remembered, ListMonitors&& list_monitors) {
  if (remembered.state == 1) return PlanPlacementOn(remembered, list_monitors());
  return PlanPlacementOn(remembered, {});
}

// What the window reports when a placement is recorded.
struct ObservedPlacement {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool maximized = false;
};

// The record to store: a normal window gives its rectangle; a maximized one
// keeps the rectangle from before (or only the fact, when none is known).
Placement NextPlacement(const Placement& stored, const ObservedPlacement& observed, uint64_t sequence);

}  // namespace glowdeck::shell
