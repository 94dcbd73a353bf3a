// The farm's check that every chunk read the source where one process reads it: each chunk's
// first frame, read as its task reads it (a video read from that frame on, with the chunk's
// last frame as the end), against the same frame of one reading of the source in order,
// compared by a checksum of the decoded pixels. A chunk that started elsewhere rendered other
// frames than a render in one process, however complete its files are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/media/video.h"

namespace kvhost::farm {

// `clip` the video, probed once for the job; `chunks` the frames of each chunk, `chunkFrames`
// each as --frames text. Empty when every chunk starts on its frame, else one line naming the
// first that does not.
std::string CheckChunkStarts(const media::VideoClip& clip,
                             const std::vector<std::vector<int64_t>>& chunks,
                             const std::vector<std::string>& chunkFrames);

}  // namespace kvhost::farm
