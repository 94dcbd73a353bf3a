// The follower's dead zone, smoothing and frame limits.
#include "kvhost/obs/follow.h"

#include <algorithm>
#include <cmath>

namespace kvhost::obs {
namespace {

double Inside(double v, double reach, double side) {
  if (2 * reach >= side) return side / 2;
  return std::clamp(v, reach, side - reach);
}

}  // namespace

Point KeptInside(Point p, double reach, double width, double height) {
  return {Inside(p.x, reach, width), Inside(p.y, reach, height)};
}

Point Follower::Step(Point pointer, double seconds, const FollowSettings& s, double reach,
                     double width, double height) {
  if (!started_) {
    goal_ = pointer;
  } else {
    // The goal stays while the pointer is within the dead zone; past it the goal is dragged
    // along, so the pointer sits on the zone's edge and the lens never jumps.
    const double dx = pointer.x - goal_.x;
    const double dy = pointer.y - goal_.y;
    const double distance = std::hypot(dx, dy);
    if (distance > s.deadZone) {
      const double moved = (distance - s.deadZone) / distance;
      goal_.x += dx * moved;
      goal_.y += dy * moved;
    }
  }
  const Point goal = s.keepInside ? KeptInside(goal_, reach, width, height) : goal_;
  if (!started_ || s.timeConstant <= 0) {
    centre_ = goal;
  } else {
    const double share = 1 - std::exp(-std::max(0.0, seconds) / s.timeConstant);
    centre_.x += (goal.x - centre_.x) * share;
    centre_.y += (goal.y - centre_.y) * share;
  }
  started_ = true;
  if (s.keepInside) centre_ = KeptInside(centre_, reach, width, height);
  return centre_;
}

Point Follower::Hold(const FollowSettings& s, double reach, double width, double height) {
  if (s.keepInside) centre_ = KeptInside(centre_, reach, width, height);
  return centre_;
}

}  // namespace kvhost::obs
