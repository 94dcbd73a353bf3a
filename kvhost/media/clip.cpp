// The one probe of a video and the facts derived from its packets.
#include "kvhost/media/clip.h"

namespace kvhost::media {

std::string OpenVideoClip(const std::string& path, VideoClip& clip) {
  clip = VideoClip();
  clip.path = path;
  if (std::string e = ProbeVideo(path, clip.info); !e.empty()) return e;
  if (std::string e = ProbeFrameTimes(path, clip.times); !e.empty()) return e;
  for (size_t i = 0; i < clip.times.keyframe.size(); ++i)
    if (clip.times.keyframe[i]) clip.keyframes.push_back(static_cast<int64_t>(i));
  for (double t : clip.times.seconds) clip.fromFirst.push_back(t - clip.times.seconds.front());
  clip.slots = FrameSlotsOf(clip.info, clip.times);
  return {};
}

}  // namespace kvhost::media
