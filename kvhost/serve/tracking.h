// "Track from here" with the tracker of `kvhost track`: the point under the crosshair followed
// forwards and backwards through the clip, every frame keyed, the frames where the target was
// lost kept at its last place and marked. The server runs it as a job.
#pragma once

#include <string>
#include <vector>

#include "kvhost/serve/server.h"

namespace kvhost::serve {

// A TrackFunction: kvhost/track's job on the ask's clip, its progress and cancelling the job's.
std::string TrackWithTheTracker(const TrackAsk& ask, JobControl& control,
                                std::vector<TrackedKey>& keys);

}  // namespace kvhost::serve
