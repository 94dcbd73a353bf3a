// The seek candidates and the proof a trial must give.
#include "kvhost/tool/frame_seek.h"

#include <algorithm>

namespace kvhost::tool {

namespace {

// Key frames tried before decoding from the start: the nearest, then the one before it, for a
// seek that lands late (a container that seeks roughly, or by decoding time).
constexpr size_t CandidatesTried = 2;

}  // namespace

std::vector<SeekStart> SeekCandidates(const VideoFrameTimes& times, int64_t frame) {
  std::vector<SeekStart> out;
  const auto count = static_cast<int64_t>(times.stamps.size());
  if (frame <= 0 || frame >= count || times.keyframe.size() != times.stamps.size() ||
      times.seconds.size() != times.stamps.size())
    return out;
  for (int64_t k = frame; k > 0 && out.size() < CandidatesTried; --k) {
    if (!times.keyframe[static_cast<size_t>(k)]) continue;
    // Just past the key frame's time: a demuxer seeking to the key frame at or before a time
    // lands on it, whether it counts by presentation or by decoding time (which is earlier).
    const double at = times.seconds[static_cast<size_t>(k)];
    const double gap = k + 1 < count ? times.seconds[static_cast<size_t>(k) + 1] - at
                                     : at - times.seconds[static_cast<size_t>(k) - 1];
    SeekStart s;
    s.seek = true;
    s.seconds = at + std::clamp(gap / 4, 0.0, 0.001);
    out.push_back(s);
  }
  return out;
}

SeekProof::Verdict SeekProof::Take(int64_t stamp) {
  ++taken_;
  const std::vector<int64_t>& stamps = times_.stamps;
  if (next_ < 0) {
    const auto at = std::lower_bound(stamps.begin(), stamps.end(), stamp);
    const int64_t index = at != stamps.end() && *at == stamp ? at - stamps.begin() : -1;
    if (index > frame_ || (index < 0 && stamp > stamps[static_cast<size_t>(frame_)]))
      return Refute("the seek landed after frame " + std::to_string(frame_));
    // Frames before the first key frame may lack their references: they are only counted.
    if (index < 0 || !times_.keyframe[static_cast<size_t>(index)]) return Verdict::Open;
    next_ = key_ = index;
    beforeKey_ = taken_ - 1;
  }
  if (stamp != stamps[static_cast<size_t>(next_)])
    return Refute("frame " + std::to_string(next_) + " did not come next");
  if (next_ == frame_) return Verdict::Proved;
  ++next_;
  return Verdict::Open;
}

}  // namespace kvhost::tool
