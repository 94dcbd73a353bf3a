// Follows one point through frames given one at a time, in either direction of time. Each frame:
// normalised cross-correlation of the box's look near the place the motion so far predicts,
// then an affine alignment of that look to the frame (OpenCV's ECC) for the sub-pixel place and
// the change of scale. The look is the first frame's box while it still matches, else a model
// that learns, block by block, from what still matches. The confidence is how much of the box
// matches where it was put, block by block; below the loss threshold the target is lost, and it
// is looked for again only near its last place, with the size and look it had. Nothing here
// throws; OpenCV stays inside the .cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvhost/track/grey_frames.h"

namespace kvhost::track {

struct TrackerSettings {
  int32_t boxWidth = 64;  // the region followed, centred on the point, in pixels
  int32_t boxHeight = 64;
  double lossThreshold = 0.4;  // confidence below this is a lost target
};

struct TrackStep {
  double x = 0;  // the point, pixel-index coordinates (pixel centres on integers)
  double y = 0;
  double scale = 1;       // the box's size against the first frame's
  double confidence = 0;  // 0 to 1: how well the model matches here
  bool lost = false;      // confidence under the threshold; x, y are the last good place
};

class PointTracker {
 public:
  // Also sets OpenCV's own threads to one, for the whole process (kvhost's only OpenCV user).
  explicit PointTracker(const TrackerSettings& settings);
  ~PointTracker();
  PointTracker(const PointTracker&) = delete;
  PointTracker& operator=(const PointTracker&) = delete;

  // Takes the box around (x, y) in pixel-index coordinates as the target. Empty or one line.
  std::string Start(const GreyFrame& frame, double x, double y);
  // The target in the next frame (the next in whichever direction the caller walks).
  TrackStep Step(const GreyFrame& frame);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kvhost::track
