// Tells a shot cut: a frame unlike the one before it. Each frame is reduced to a small
// thumbnail; two frames are of one shot while only a small part of the thumbnail changes from
// one to the other (people walking, a face turning, an object moving over a plain ground), or,
// where both are flat (black frames), while their shades agree. Knows nothing of the tracker.
#pragma once

#include <vector>

#include "kvhost/track/grey_frames.h"

namespace kvhost::track {

struct Thumbnail {
  std::vector<float> values;  // 64x36, whatever the frame's shape: one shot keeps one shape
  double mean = 0;
  double deviation = 0;
};

Thumbnail ThumbnailOf(const GreyFrame& frame);

// Whether `later` belongs to another shot than `earlier`.
bool ShotCut(const Thumbnail& earlier, const Thumbnail& later);

}  // namespace kvhost::track
