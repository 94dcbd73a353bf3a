// "Track from here" with the tracker of `kvhost track`: the point under the crosshair followed
// forwards and backwards through the clip (or the frames asked for), to the shot's cuts, with
// the box, hold, offset and smoothing of `kvhost track`; where the target was lost (with hold)
// the key keeps its last place and the frame is marked. The server runs it as a job.
#pragma once

#include <string>
#include <vector>

#include "kvhost/serve/server.h"

namespace kvhost::serve {

// A TrackFunction: kvhost/track's job on the ask's clip, its progress and cancelling the job's.
std::string TrackWithTheTracker(const TrackAsk& ask, JobControl& control,
                                std::vector<TrackedKey>& keys);

}  // namespace kvhost::serve
