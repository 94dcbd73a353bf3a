// The tracking job of `kvhost track`, its result shaped as `kvhost track` shapes it, as Center
// keys for the preview.
#include "kvhost/serve/tracking.h"

#include "kvhost/track/track_job.h"
#include "kvhost/track/track_keys.h"

namespace kvhost::serve {

// Copies the ask into a tracking request, runs it with progress and cancelling wired to the job's
// control, then shapes the raw frames and writes each as a text key. An empty return means
// success. If the tracking fails, keys stays as the caller passed it; if a shaped point is out of
// range, keys holds only the frames before it, so use keys only after an empty return.
std::string TrackWithTheTracker(const TrackAsk& ask, JobControl& control,
                                std::vector<TrackedKey>& keys) {
  track::TrackRequest request;
  request.input = ask.input;
  request.at = ask.frame;
  request.x = ask.x;
  request.y = ask.y;
  request.boxWidth = ask.boxWidth;
  request.boxHeight = ask.boxHeight;
  request.first = ask.first;
  request.last = ask.last;
  request.hold = ask.hold;
  request.acrossCuts = ask.acrossCuts;
  track::TrackHooks hooks;
  hooks.progress = [&control](int64_t done, int64_t total) { control.Progress(done, total); };
  hooks.cancelled = [&control] { return control.Cancelled(); };
  track::TrackResult result;
  if (std::string e = track::RunTrack(request, hooks, result); !e.empty()) return e;
  track::TrackShape shape;
  shape.offsetX = ask.offsetX;
  shape.offsetY = ask.offsetY;
  shape.smooth = ask.smooth;
  keys.clear();
  for (const track::TrackedFrame& f : track::ShapeTrack(result.frames, shape)) {
    // Checked after shaping, since the offset can push a point out: x 32760 with offsetX 10 gives
    // 32770.
    if (!track::CenterTakes(f.x) || !track::CenterTakes(f.y))
      return "the offset puts the lens on frame " + std::to_string(f.frame) +
             " beyond what Center takes (-32768 to 32767.999)";
    keys.push_back(TrackedKey{
        f.frame, track::FormatCoordinate(f.x) + "," + track::FormatCoordinate(f.y), f.held});
  }
  return {};
}

}  // namespace kvhost::serve
