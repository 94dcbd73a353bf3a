// One tracking job: a point given on one frame of a video or a numbered sequence, followed
// forwards to the end of the range and backwards to its start (the two directions at once),
// each ending at a shot cut unless asked to go across, with progress and cancel hooks for the
// command line and the preview. Positions in and out are layer pixels as the Center control
// takes them (pixel i spans i to i+1). Writes no file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvhost::track {

struct TrackRequest {
  std::string input;  // a video (clip.mp4) or a numbered sequence (shots/frame.%04d.png)
  int64_t at = 0;     // the frame the point is given on
  double x = 0;       // the point on that frame
  double y = 0;
  int32_t boxWidth = 64;  // the region followed, centred on the point
  int32_t boxHeight = 64;
  int64_t first = -1;  // the range of frames; -1: from the first, to the last
  int64_t last = -1;
  bool hold = false;  // on a loss keep the last good place and go on, rather than stop there
  double lossThreshold = 0.4;
  bool acrossCuts = false;  // track on over shot cuts (the target is then looked for as lost)
};

struct TrackedFrame {
  int64_t frame = 0;
  double x = 0;
  double y = 0;
  double confidence = 0;  // 0 to 1
  bool held = false;      // the target was lost here; x, y are the last good place
};

struct TrackResult {
  std::vector<TrackedFrame> frames;  // ascending; without `hold` only the good ones around `at`
  int32_t width = 0;
  int32_t height = 0;
  std::optional<int64_t> lostForwards;   // the first frame after `at` where the target was lost
  std::optional<int64_t> lostBackwards;  // the first frame before `at` where it was lost
  std::optional<int64_t> cutForwards;    // the first frame after `at` of another shot
  std::optional<int64_t> cutBackwards;   // the last frame before `at` of another shot
  double lowestConfidence = 1;           // over the frames kept and the frame lost at
  int64_t framesRead = 0;
};

struct TrackHooks {
  std::function<void(int64_t done, int64_t total)> progress;  // total -1 when unknown
  std::function<bool()> cancelled;                            // asked once a frame
};

// Checks the request against the input before any tracking (point and box inside the frame,
// `at` inside the range), then tracks. A loss is not an error: it is in the result. Empty on
// success, else one line.
std::string RunTrack(const TrackRequest& request, const TrackHooks& hooks, TrackResult& result);

}  // namespace kvhost::track
