// How the lens follows a moving point (the mouse pointer): a dead zone around where it is
// going, exponential smoothing with a time constant, and the lens kept inside the frame. Pure
// arithmetic on source pixels, stepped once per video frame with the time that frame took.
#pragma once

namespace kvhost::obs {

struct Point {
  double x = 0;
  double y = 0;
};

struct FollowSettings {
  double timeConstant = 0;  // seconds for the lens to cover 63 % of the way; 0 jumps at once
  double deadZone = 0;      // pixels the pointer may move from the goal before the goal follows
  bool keepInside = true;   // the lens's reach stays inside the frame
};

class Follower {
 public:
  // One frame: `pointer` is where the pointer is now (source pixels), `seconds` the time since
  // the last step, `reach` how far the lens extends from its centre, the frame `width` x
  // `height`. Returns the lens centre. The first step after Reset puts the lens on the goal.
  Point Step(Point pointer, double seconds, const FollowSettings& settings, double reach,
             double width, double height);
  // Holds the lens where it is (following paused): kept inside the frame as the settings say.
  Point Hold(const FollowSettings& settings, double reach, double width, double height);
  void Reset() { started_ = false; }
  Point Centre() const { return centre_; }

 private:
  bool started_ = false;
  Point goal_;
  Point centre_;
};

// The nearest point whose lens of that reach lies inside a width x height frame (the middle of
// an axis the lens is wider than).
Point KeptInside(Point p, double reach, double width, double height);

}  // namespace kvhost::obs
