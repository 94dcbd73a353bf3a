// A clip opened for random access, as the preview scrubs and plays it: a still, a numbered
// sequence or a video, each frame by its number at full resolution or reduced (ReduceFrame, made
// by the thread that asks), through two FrameCaches that share a byte budget: one for the
// reductions at the scrubbing scale, one for everything else, so neither kind can push the other
// out. Frames are read on a thread of the reader's own: a video is read on from where ffmpeg is
// when the frame asked for lies a little ahead, and started anew at the frame otherwise
// (VideoReader::OpenAt: a seek where it lands exactly, else decoding from the start). While nothing
// is asked, the thread reads a dozen full frames past the last one asked for (playing), then fills
// the cache with reductions at the scrubbing scale from there round the whole clip, in free room
// only. The frames it hands over are exactly the ones VideoReader reads in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvhost/engine/frame.h"
#include "kvhost/media/clip.h"
#include "kvhost/media/frame_cache.h"
#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::media {

struct ClipInfo {
  MediaKind kind = MediaKind::Still;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNum = 24;  // a video's own rate; stills and sequences are timed as render makes
  int32_t rateDen = 1;   // videos of them, 24 a second
  std::vector<int64_t> numbers;  // the frames' numbers in order; a still's is {0}
};

class ClipReader {
 public:
  explicit ClipReader(size_t cacheBytes = size_t{1} << 30);
  ~ClipReader();
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;

  // Opens the path (OpenClip), then as Open(clip). Empty or one line.
  std::string Open(const std::string& path);
  // A view of the clip: reads a still or a sequence's first picture whole (kept in the cache),
  // a video's frames by its probe. Empty or one line.
  std::string Open(const Clip& clip);
  // A picture already in memory (an upload) as a one-frame clip.
  void OpenPicture(engine::Frame picture);
  const ClipInfo& Info() const { return info_; }
  const std::string& Path() const { return path_; }
  int64_t Count() const { return static_cast<int64_t>(info_.numbers.size()); }
  // A video's frame times, in seconds from its first frame (empty: frame i at i / rate), and
  // how many frame durations each holds in a render (FrameSlotsOf; empty: one each).
  const std::vector<double>& Times() const { return video_.fromFirst; }
  const std::vector<int64_t>& Slots() const { return video_.slots; }
  bool HasFrame(int64_t number) const { return IndexOf(number) >= 0; }

  // Frame `number` at 1/scale, waiting for it to be read when it is not in the cache. Safe
  // from any number of threads. Empty or one line.
  std::string Get(int64_t number, int32_t scale, std::shared_ptr<const engine::Frame>& out);

  // The scale whose reductions fill the cache in the background; 0 turns the filling off.
  void SetFillScale(int32_t scale);
  // Frame numbers kept at `scale`, ascending (the timeline's cache bar).
  std::vector<int64_t> CachedNumbers(int32_t scale) const { return CacheFor(scale).Numbers(scale); }
  size_t CachedBytes() const { return frames_.Bytes() + scrub_.Bytes(); }
  size_t CacheBudget() const { return frames_.Budget() + scrub_.Budget(); }

 private:
  struct Request {
    int64_t index;
    int32_t scale;
    std::shared_ptr<const engine::Frame> frame;
    std::string error;
    bool done = false;
  };
  enum class Task { Asked, Ahead, Fill };
  struct Job {
    int64_t index;
    int32_t scale;
    Task task;
  };

  FrameCache& CacheFor(int32_t scale) {
    return scale > 1 && scale == fillScale_ ? scrub_ : frames_;
  }
  const FrameCache& CacheFor(int32_t scale) const {
    return scale > 1 && scale == fillScale_ ? scrub_ : frames_;
  }
  bool Cached(int64_t index, int32_t scale) const {
    return CacheFor(scale).Contains({NumberAt(index), scale});
  }
  int64_t IndexOf(int64_t number) const;
  int64_t NumberAt(int64_t index) const { return info_.numbers[static_cast<size_t>(index)]; }
  void Work();
  bool NextJobLocked(Job& job);
  bool RequestWaiting();
  // Frame `index` at `scale` into the cache (and `out`). Background tasks give way to a frame
  // asked for; they then return "gave way".
  std::string Produce(const Job& job, std::shared_ptr<const engine::Frame>& out);
  std::string ReadFull(int64_t index, Task task, std::shared_ptr<const engine::Frame>& out);
  std::string PlaceVideoAt(int64_t index);
  void Keep(int64_t index, const std::shared_ptr<const engine::Frame>& full, int32_t scale,
            FrameCache::Use use);
  std::shared_ptr<const engine::Frame> Find(int64_t index, int32_t scale) {
    return CacheFor(scale).Find({NumberAt(index), scale});
  }

  ClipInfo info_;
  std::string path_;
  FrameCache frames_;                             // full frames and reductions at other scales
  FrameCache scrub_;                              // reductions at the fill scale
  std::shared_ptr<const engine::Frame> picture_;  // a still, kept whole outside the budget
  FramePattern pattern_;
  VideoClip video_;

  // The reading thread's own.
  VideoReader reader_;
  int64_t videoNext_ = -1;  // the index the video hands over next; -1: not running

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::deque<Request*> requests_;
  std::set<int64_t> failed_;  // indices that could not be read; the background skips them
  int64_t lastAsked_ = -1;
  std::atomic<int32_t> fillScale_{0};
  int64_t fillCursor_ = 0;
  int64_t fillScanned_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace kvhost::media
