// Grey frames for tracking: a video's luma plane straight from ffmpeg, or a numbered
// sequence's pictures reduced to luma, handed over in frame order over a range; and the store
// that keeps frames for the backward pass (in memory up to a budget, then in an unlinked
// temporary file). Knows nothing of the tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvhost/media/clip.h"
#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::track {

struct GreyFrame {
  int64_t number = 0;  // a sequence's file number, or a video's frame index from 0
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // rows packed, one byte a pixel
};

// The frames of one input over a range, in ascending order.
class GreyFrameSource {
 public:
  GreyFrameSource();
  ~GreyFrameSource();
  GreyFrameSource(const GreyFrameSource&) = delete;
  GreyFrameSource& operator=(const GreyFrameSource&) = delete;

  // `first`..`last` are frame numbers (last -1: to the end). A sequence's frames must all exist.
  // Opens the path (media::OpenClip), then as Open(clip). Empty on success, else one line.
  std::string Open(const std::string& path, int64_t first, int64_t last);
  // A view of the clip over the range: a video read by its probe from `first` on, a
  // sequence's files of the range (the first of them fixes the size, so a sequence's clip need
  // only be named, NameClip). Empty on success, else one line.
  std::string Open(const media::Clip& clip, int64_t first, int64_t last);
  // What the path names (MediaKindOf), once Open has looked.
  media::MediaKind Kind() const { return kind_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // How many frames the range holds (a video's by its packets, as every reader counts them).
  int64_t Count() const { return count_; }

  // The next frame of the range into `frame`, whose buffer is reused; `atEnd` after the last.
  // Empty on success, else one line.
  std::string Next(GreyFrame& frame, bool& atEnd);

 private:
  struct SequenceReader;
  std::string path_;
  media::MediaKind kind_ = media::MediaKind::Still;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int64_t count_ = 0;
  int64_t next_ = 0;  // the next video frame's index
  media::VideoReader video_;
  std::unique_ptr<SequenceReader> sequence_;
};

// Frames kept for later, in any order of reading back.
class FrameStore {
 public:
  explicit FrameStore(size_t memoryBudgetBytes = size_t{1} << 30);
  ~FrameStore();
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  std::string Add(GreyFrame frame);
  size_t Size() const { return numbers_.size(); }
  // The i-th frame added. Empty on success, else one line.
  std::string Get(size_t index, GreyFrame& frame) const;

 private:
  size_t budget_;
  size_t inMemoryBytes_ = 0;
  std::vector<int64_t> numbers_;
  std::vector<GreyFrame> memory_;  // the first frames, while they fit the budget
  std::vector<int64_t> offsets_;   // the rest, in the file
  int32_t width_ = 0;
  int32_t height_ = 0;
  int file_ = -1;
  int64_t fileBytes_ = 0;
};

}  // namespace kvhost::track
