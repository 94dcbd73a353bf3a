// A clip opened once for every reader of it: what a path names (MediaKindOf), its size, its
// frames and their rate, a sequence's files and a video's probe (VideoClip). The render job's
// source, the random-access reader and the grey frames for tracking are views of one; none
// opens the path its own way. Reads no pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::media {

struct Clip {
  std::string path;
  MediaKind kind = MediaKind::Still;
  int32_t width = 0;  // 0 until OpenClip has read a header or probed the video
  int32_t height = 0;
  int32_t rateNum = 24;  // a video's own rate; stills and sequences are timed as render makes
  int32_t rateDen = 1;   // videos of them, 24 a second
  FramePattern pattern;  // a sequence's
  // The frame numbers in order: a sequence's files, a still's {0}. A video's are 0 to
  // video.Count() - 1, the count of its packets (the frame-exact count seeking rests on).
  std::vector<int64_t> numbers;
  VideoClip video;  // a video's probe
  int64_t Count() const {
    return kind == MediaKind::Video ? video.Count() : static_cast<int64_t>(numbers.size());
  }
};

// The clip's names alone, nothing opened: its kind, and a sequence's pattern and `frames`, each
// of which must exist (when empty, the frames on disk). Empty or one line.
std::string NameClip(const std::string& path, const std::vector<int64_t>& frames, Clip& clip);

// NameClip, then the size from a still's or the first sequence file's header, or the video
// probed (OpenVideoClip). Empty or one line.
std::string OpenClip(const std::string& path, Clip& clip, const std::vector<int64_t>& frames = {});
// The second half of OpenClip, for a clip NameClip has named.
std::string OpenNamedClip(Clip& clip);

}  // namespace kvhost::media
