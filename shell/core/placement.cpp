/*
 * Turns a remembered window rectangle into a plan for a new window, and a window's report into the
 * next record. PlanPlacementOn keeps a rectangle that the work areas cover fully, otherwise
 * resizes and moves it inside the work area holding its centre, and falls back to the default plan
 * when there is none. NextPlacement builds the records that a later plan can start from. Nothing
 * here keeps state between calls.
 */
#include "shell/core/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace glowdeck::shell {
namespace {

// The negated test sends NaN to 0 along with negatives. Both ends are settled before the cast,
// because converting a double outside the target range is undefined.
uint32_t ClampToU32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

int32_t ClampToI32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t OverlapLength(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// New left edge within [left, left + span - size], never left of left.
int64_t FitEdge(int64_t pos, int64_t left, int64_t span, int64_t size) {
  if (pos < left) return left;
  // The outer max matters when size exceeds span: left 0, span 800, size 960 gives at most -160,
  // which is lifted back to 0.
  return std::max(left, std::min(pos, left + span - size));
}

}  // namespace

Monitor WithMinimumFor(Monitor m, double scale) {
  m.min_width = ClampToU32(std::ceil(960.0 * scale));
  m.min_height = ClampToU32(std::ceil(640.0 * scale));
  return m;
}

PlacementPlan PlanPlacementOn(const Placement& r, const std::vector<Monitor>& monitors) {
  PlacementPlan plan;
  if (r.state == 2) return plan;
  if (r.state == 0) {
    if (r.maximized) plan.kind = PlacementPlan::Kind::kMaximizedOnly;
    return plan;
  }
  const int64_t x = r.x;
  const int64_t y = r.y;
  const int64_t w = r.width;
  const int64_t h = r.height;
  // Covered when the areas inside the work areas add up to the whole (work
  // areas do not overlap), so a rectangle across two monitors stays as it is.
  // Areas reach 2^64, past int64; the sums are taken wider.
  __int128 covered = 0;
  for (const Monitor& m : monitors) {
    covered += static_cast<__int128>(OverlapLength(x, x + w, m.x, int64_t{m.x} + m.width)) *
               OverlapLength(y, y + h, m.y, int64_t{m.y} + m.height);
  }
  // With x 1500 and w 1000 on two 1920 wide areas side by side, 420 + 580 columns make up the full
  // width.
  if (covered == static_cast<__int128>(w) * h) {
    plan.kind = PlacementPlan::Kind::kRectangle;
    plan.x = r.x;
    plan.y = r.y;
    plan.width = r.width;
    plan.height = r.height;
    plan.maximized = r.maximized;
    return plan;
  }
  const int64_t cx = x + w / 2;
  const int64_t cy = y + h / 2;
  for (const Monitor& m : monitors) {
    if (cx < m.x || cx >= int64_t{m.x} + m.width || cy < m.y || cy >= int64_t{m.y} + m.height) continue;
    // The minimum is applied last and wins over the work area: w 3000 becomes 1920 on a 1920 wide
    // area, but 960 on an 800 wide one with min_width 960, and FitEdge then pins it to the left
    // edge.
    const int64_t nw = std::max<int64_t>(std::min<int64_t>(w, m.width), m.min_width);
    const int64_t nh = std::max<int64_t>(std::min<int64_t>(h, m.height), m.min_height);
    plan.kind = PlacementPlan::Kind::kRectangle;
    plan.width = static_cast<uint32_t>(nw);
    plan.height = static_cast<uint32_t>(nh);
    plan.x = ClampToI32(FitEdge(x, m.x, m.width, nw));
    plan.y = ClampToI32(FitEdge(y, m.y, m.height, nh));
    plan.maximized = r.maximized;
    return plan;
  }
  return plan;
}

Placement NextPlacement(const Placement& stored, const ObservedPlacement& o, uint64_t sequence) {
  Placement next;
  next.sequence = sequence;
  if (!o.maximized) {
    next.state = 1;
    next.x = o.x;
    next.y = o.y;
    next.width = o.width;
    next.height = o.height;
    next.maximized = false;
  } else if (stored.state == 2) {
    next.state = 0;
    next.maximized = true;
  } else {
    // The reported rectangle is that of the maximized window, so the stored one is kept and state
    // stays as it was.
    next = stored;
    next.sequence = sequence;
    next.maximized = true;
  }
  return next;
}

}  // namespace glowdeck::shell
