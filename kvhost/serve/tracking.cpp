// The tracking job of `kvhost track`, its result as Center keys for the preview.
#include "kvhost/serve/tracking.h"

#include "kvhost/track/track_job.h"
#include "kvhost/track/track_keys.h"

namespace kvhost::serve {

std::string TrackWithTheTracker(const TrackAsk& ask, JobControl& control,
                                std::vector<TrackedKey>& keys) {
  track::TrackRequest request;
  request.input = ask.input;
  request.at = ask.frame;
  request.x = ask.x;
  request.y = ask.y;
  request.boxWidth = ask.box;
  request.boxHeight = ask.box;
  // The whole clip keyed: where the target is lost the key holds its last place, and the frame
  // is marked, rather than the track ending there.
  request.hold = true;
  track::TrackHooks hooks;
  hooks.progress = [&control](int64_t done, int64_t total) { control.Progress(done, total); };
  hooks.cancelled = [&control] { return control.Cancelled(); };
  track::TrackResult result;
  if (std::string e = track::RunTrack(request, hooks, result); !e.empty()) return e;
  keys.clear();
  for (const track::TrackedFrame& f : result.frames)
    keys.push_back(TrackedKey{
        f.frame, track::FormatCoordinate(f.x) + "," + track::FormatCoordinate(f.y), f.held});
  return {};
}

}  // namespace kvhost::serve
