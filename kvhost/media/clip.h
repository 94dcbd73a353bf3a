// A video opened once for every reader of it by frame number: what ffprobe says of it and what
// its packets tell of each frame (times, key frames, how long each is shown), worked out in one
// place. The render job's source, the random-access reader, the farm's checks and a reader that
// starts past frame 0 are views of it; where a read from frame N starts is frame_seek's rule on
// these times. Reads no pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/media/frame_seek.h"
#include "kvhost/media/video.h"

namespace kvhost::media {

struct VideoClip {
  std::string path;
  VideoInfo info;
  VideoFrameTimes times;
  std::vector<int64_t> keyframes;  // indices of the key frames, ascending
  std::vector<double> fromFirst;   // each frame's time from the first frame's; empty: unknown
  std::vector<int64_t> slots;      // FrameSlotsOf; empty when the times are unknown
  int64_t Count() const { return times.count; }
};

// Probes `path` (ProbeVideo, ProbeFrameTimes) into `clip`. Empty or one line.
std::string OpenVideoClip(const std::string& path, VideoClip& clip);

// Starts `reader` on the clip as VideoReader::OpenAt does, from the facts already probed.
inline std::string StartReading(VideoReader& reader, const VideoClip& clip,
                                const VideoReadOptions& options) {
  return reader.OpenAt(clip.path, clip.info, clip.times, options);
}

}  // namespace kvhost::media
