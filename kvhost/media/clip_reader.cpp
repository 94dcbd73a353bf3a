// Random access over stills, sequences and videos: the reading thread, its choice between
// reading on and seeking, and what it reads while nobody waits.
#include "kvhost/media/clip_reader.h"

#include <algorithm>

#include "kvhost/engine/downsample.h"
#include "kvhost/media/image_io.h"

namespace kvhost::media {

namespace {

// Frames read past the last one asked for, so that playing finds them ready.
constexpr int64_t AheadFrames = 12;
// Starting ffmpeg anew costs about as much as decoding this many frames.
constexpr int64_t SeekCostFrames = 10;

std::string FrameName(int64_t number) { return "frame " + std::to_string(number); }

}  // namespace

// The byte budget is halved, an odd byte going to frames_: 101 gives 51 for frames_ and 50 for
// scrub_.
ClipReader::ClipReader(size_t cacheBytes)
    : frames_(cacheBytes - cacheBytes / 2), scrub_(cacheBytes / 2) {}

ClipReader::~ClipReader() {
  {
    // Set under the mutex so that the reading thread cannot test stop_, miss the notification and
    // then sleep for good while join() waits.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // No thread runs for a still or a picture, so there may be nothing to join.
  if (worker_.joinable()) worker_.join();
}

void ClipReader::OpenPicture(engine::Frame picture) {
  info_ = ClipInfo();
  info_.width = picture.Width();
  info_.height = picture.Height();
  info_.numbers = {0};
  picture_ = std::make_shared<const engine::Frame>(std::move(picture));
}

std::string ClipReader::Open(const std::string& path) {
  Clip clip;
  if (std::string e = OpenClip(path, clip); !e.empty()) return e;
  return Open(clip);
}

// A still is read whole and served from memory without a thread. For a sequence or video the
// thread starts last, once info_, pattern_ and video_ are in place, because it reads them without
// the mutex. worker_ must not already be running, since assigning over a joinable std::thread
// terminates the program.
std::string ClipReader::Open(const Clip& clip) {
  path_ = clip.path;
  ClipInfo info;
  info.kind = clip.kind;
  info.width = clip.width;
  info.height = clip.height;
  info.rateNum = clip.rateNum;
  info.rateDen = clip.rateDen;
  switch (info.kind) {
    case MediaKind::Still: {
      Image image;
      if (std::string e = ReadImage(path_, image); !e.empty()) return e;
      OpenPicture(std::move(image));
      return {};
    }
    case MediaKind::Sequence: {
      pattern_ = clip.pattern;
      info.numbers = clip.numbers;
      if (info.numbers.empty()) return "\"" + pattern_.Text() + "\": no frames";
      Image first;
      if (std::string e = ReadImage(pattern_.PathOf(info.numbers.front()), first); !e.empty())
        return e;
      // The size of the decoded first frame replaces the header's, and ReadFull holds later files
      // to it.
      info.width = first.Width();
      info.height = first.Height();
      info_ = std::move(info);
      Keep(0, std::make_shared<const engine::Frame>(std::move(first)), 1, FrameCache::Use::Asked);
      break;
    }
    case MediaKind::Video: {
      video_ = clip.video;
      info.numbers.resize(static_cast<size_t>(video_.Count()));
      // A video's frame numbers equal their indexes, which lets IndexOf skip the search.
      for (size_t i = 0; i < info.numbers.size(); ++i) info.numbers[i] = static_cast<int64_t>(i);
      info_ = std::move(info);
      break;
    }
  }
  worker_ = std::thread([this] { Work(); });
  return {};
}

// The binary search needs ascending numbers. In a sequence numbered 1, 3, 5, number 3 gives index
// 1 and number 4 gives -1.
int64_t ClipReader::IndexOf(int64_t number) const {
  const std::vector<int64_t>& n = info_.numbers;
  if (info_.kind == MediaKind::Video)
    return number >= 0 && number < static_cast<int64_t>(n.size()) ? number : -1;
  auto at = std::lower_bound(n.begin(), n.end(), number);
  return at != n.end() && *at == number ? at - n.begin() : -1;
}

void ClipReader::SetFillScale(int32_t scale) {
  {
    std::lock_guard lock(mutex_);
    // Reductions at the old scale would take up the room the new fill needs.
    if (scale != fillScale_) scrub_.Clear();
    fillScale_ = scale;
    fillScanned_ = 0;
  }
  wake_.notify_all();
}

// Takes a frame number, while the shared state and the thread's jobs use indexes. A cached frame
// returns at once; otherwise the caller queues a request for the full frame, sleeps until Work
// answers it, and reduces it on its own thread. Even a cache hit moves the starting point for
// reading ahead and filling.
std::string ClipReader::Get(int64_t number, int32_t scale,
                            std::shared_ptr<const engine::Frame>& out) {
  const int64_t index = IndexOf(number);
  if (index < 0) {
    if (info_.numbers.empty()) return "no clip is open";
    return FrameName(number) + " is not in the clip (frames " +
           std::to_string(info_.numbers.front()) + " to " + std::to_string(info_.numbers.back()) +
           ")";
  }
  if (scale < 1 || scale > engine::MaxDownsampleFactor) return "unsupported scale";
  if (picture_) {
    if (scale == 1) {
      out = picture_;
      return {};
    }
    if ((out = Find(index, scale))) return {};
    out = std::make_shared<const engine::Frame>(
        engine::ReduceFrame(*picture_, engine::Downsample{scale, scale}));
    CacheFor(scale).Insert({number, scale}, out, FrameCache::Use::Asked);
    return {};
  }
  std::unique_lock lock(mutex_);
  lastAsked_ = index;
  fillCursor_ = index;
  fillScanned_ = 0;
  if ((out = Find(index, scale))) {
    lock.unlock();
    wake_.notify_all();  // reading ahead goes on from here
    return {};
  }
  // The reading thread reads the full frame; the reduction is made here, so that the threads
  // asking reduce side by side while it reads on.
  std::shared_ptr<const engine::Frame> full = Find(index, 1);
  if (!full) {
    // The request lives on this stack and the queue holds a pointer to it. That holds because this
    // call does not return before done is set, and Work takes the pointer off the queue under the
    // same lock.
    Request request{index, 1, nullptr, {}, false};
    requests_.push_back(&request);
    wake_.notify_all();
    answered_.wait(lock, [&] { return request.done; });
    if (!request.error.empty()) return request.error;
    full = std::move(request.frame);
  }
  lock.unlock();
  wake_.notify_all();
  if (scale == 1) {
    out = std::move(full);
    return {};
  }
  out = std::make_shared<const engine::Frame>(
      engine::ReduceFrame(*full, engine::Downsample{scale, scale}));
  CacheFor(scale).Insert({number, scale}, out, FrameCache::Use::Asked);
  return {};
}

// Also true on shutdown, so that a long run through a video in the background ends early and the
// destructor need not wait it out.
bool ClipReader::RequestWaiting() {
  std::lock_guard lock(mutex_);
  return !requests_.empty() || stop_;
}

// The reading thread's loop. Waiting requests go first, in order of arrival, then whatever
// NextJobLocked picks, and with neither it sleeps. The mutex is released around Produce, so
// callers can take cached frames or queue requests while a file is read or a video decoded.
void ClipReader::Work() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!requests_.empty()) {
      Request* request = requests_.front();
      lock.unlock();
      std::shared_ptr<const engine::Frame> frame;
      std::string e = Produce(Job{request->index, request->scale, Task::Asked}, frame);
      lock.lock();
      // Background work passes over a failed index, but Get does not look at failed_, so asking
      // again tries the read again.
      if (!e.empty()) failed_.insert(request->index);
      request->error = std::move(e);
      request->frame = std::move(frame);
      request->done = true;
      requests_.pop_front();
      answered_.notify_all();
      continue;
    }
    Job job{};
    if (!NextJobLocked(job)) {
      wake_.wait(lock);
      continue;
    }
    lock.unlock();
    std::shared_ptr<const engine::Frame> frame;
    const std::string e = Produce(job, frame);
    lock.lock();
    // Giving way is no failure, and the frame may be picked again later. A real failure must be
    // recorded, or the same job would be chosen endlessly. The text has to match the one ReadFull
    // returns.
    if (!e.empty() && e != "gave way") failed_.insert(job.index);
  }
}

// Picks background work, with mutex_ held: full frames just past the last one asked for, then
// reductions for the whole clip. Reading ahead runs only if its 12 frames, at 4 bytes a pixel, fit
// in half of the full-frame budget. At 1920x1080 a frame is 8,294,400 bytes, so Budget() must be
// at least 199,065,600.
bool ClipReader::NextJobLocked(Job& job) {
  const int64_t count = Count();
  auto bytesAt = [&](int32_t scale) {
    return static_cast<size_t>(engine::ReducedSide(info_.width, scale)) *
           static_cast<size_t>(engine::ReducedSide(info_.height, scale)) * 4;
  };
  // Full frames ahead: whoever asks reduces them as needed.
  if (lastAsked_ >= 0 && bytesAt(1) * AheadFrames <= frames_.Budget() / 2) {
    for (int64_t i = lastAsked_ + 1; i < std::min(count, lastAsked_ + 1 + AheadFrames); ++i) {
      if (failed_.count(i) != 0) break;
      if (Cached(i, 1)) continue;
      job = Job{i, 1, Task::Ahead};
      return true;
    }
  }
  if (fillScale_ <= 1) return false;
  // Filling stops when room runs out, rather than pushing out reductions already there.
  if (!scrub_.HasRoomFor(bytesAt(fillScale_))) return false;
  // Round the clip once from the last frame asked for, skipping what is there.
  for (; fillScanned_ < count; ++fillScanned_, fillCursor_ = (fillCursor_ + 1) % count) {
    if (fillCursor_ < 0 || fillCursor_ >= count) fillCursor_ = 0;
    if (failed_.count(fillCursor_) != 0) continue;
    if (Cached(fillCursor_, fillScale_)) continue;
    job = Job{fillCursor_, fillScale_, Task::Fill};
    // The cursor stays on the chosen frame; the next call finds it cached or failed and moves on,
    // or retries it if the read gave way. With 5 frames and a start at 3, the order is 3, 4, 0, 1,
    // 2, after which filling rests until Get or SetFillScale resets fillScanned_.
    return true;
  }
  return false;
}

void ClipReader::Keep(int64_t index, const std::shared_ptr<const engine::Frame>& full,
                      int32_t scale, FrameCache::Use use) {
  const int64_t number = NumberAt(index);
  // Checked first to spare reducing a frame that is already there.
  if (Cached(index, scale)) return;
  if (scale == 1) {
    frames_.Insert({number, 1}, full, use);
    return;
  }
  CacheFor(scale).Insert({number, scale},
                         std::make_shared<const engine::Frame>(
                             engine::ReduceFrame(*full, engine::Downsample{scale, scale})),
                         use);
}

// Runs on the reading thread without mutex_. The cache is looked at again because an earlier
// request in the queue may have brought in the same frame. For a reduced job the full frame is
// dropped after the reduction, not cached.
std::string ClipReader::Produce(const Job& job, std::shared_ptr<const engine::Frame>& out) {
  const int64_t number = NumberAt(job.index);
  if ((out = Find(job.index, job.scale))) return {};
  std::shared_ptr<const engine::Frame> full = Find(job.index, 1);
  if (!full)
    if (std::string e = ReadFull(job.index, job.task, full); !e.empty()) return e;
  // Frames read ahead for playing rank as asked for; only the fill round's rank lower.
  const FrameCache::Use use =
      job.task == Task::Fill ? FrameCache::Use::Ahead : FrameCache::Use::Asked;
  if (job.scale == 1) {
    frames_.Insert({number, 1}, full, use);
    out = std::move(full);
    return {};
  }
  out = std::make_shared<const engine::Frame>(
      engine::ReduceFrame(*full, engine::Downsample{job.scale, job.scale}));
  CacheFor(job.scale).Insert({number, job.scale}, out, use);
  return {};
}

// Makes reader_ stand at or before index. videoNext_ is the frame it delivers next, or -1 when it
// has no usable position. Going back always reopens; going forward reads on unless seeking is
// cheaper. From 100 to 180 with the last keyframe at 150, reading on costs 80 frames against 30 +
// 10, so it reopens; with the keyframe at 108 it is 80 against 72 + 10, so it reads on.
std::string ClipReader::PlaceVideoAt(int64_t index) {
  if (videoNext_ >= 0 && videoNext_ <= index) {
    // Without frame times, going forward is always done by reading on.
    if (video_.times.seconds.empty()) return {};
    auto k = std::upper_bound(video_.keyframes.begin(), video_.keyframes.end(), index);
    const int64_t keyframe = k == video_.keyframes.begin() ? 0 : *std::prev(k);
    if (index - videoNext_ <= index - keyframe + SeekCostFrames) return {};
  }
  // Cleared before opening, so that after a failed OpenAt the next call opens anew.
  videoNext_ = -1;
  VideoReadOptions options;
  options.firstFrame = index;
  if (std::string e = reader_.OpenAt(video_, options); !e.empty()) return e;
  videoNext_ = index;
  return {};
}

std::string ClipReader::ReadFull(int64_t index, Task task,
                                 std::shared_ptr<const engine::Frame>& out) {
  const int64_t number = NumberAt(index);
  if (info_.kind == MediaKind::Sequence) {
    Image image;
    if (std::string e = ReadImage(pattern_.PathOf(number), image); !e.empty()) return e;
    if (image.Width() != info_.width || image.Height() != info_.height)
      return pattern_.PathOf(number) + " is " + std::to_string(image.Width()) + "x" +
             std::to_string(image.Height()) + ", the sequence's first frame " +
             std::to_string(info_.width) + "x" + std::to_string(info_.height);
    out = std::make_shared<const engine::Frame>(std::move(image));
    return {};
  }
  if (std::string e = PlaceVideoAt(index); !e.empty()) return e;
  for (;;) {
    auto frame = std::make_shared<engine::Frame>();
    bool atEnd = false;
    std::string e = reader_.ReadFrame(*frame, atEnd);
    if (e.empty() && atEnd)
      e = path_ + ": the video ended after " + std::to_string(videoNext_) + " frames, before " +
          FrameName(number);
    if (!e.empty()) {
      // The reader's position can no longer be relied on, so the next read reopens the video.
      videoNext_ = -1;
      return e;
    }
    const int64_t at = videoNext_++;
    if (at == index) {
      out = std::move(frame);
      return {};
    }
    // Frames passed on the way are worth keeping where room is free: scrubbing comes back to
    // them.
    const int32_t fill = fillScale_;
    // Skipped for a requested frame, whose caller would otherwise wait for these reductions too.
    if (fill > 1 && task != Task::Asked) Keep(at, frame, fill, FrameCache::Use::Ahead);
    // videoNext_ already counts the frame just read, so the request that takes over can read on
    // from here. A requested frame itself does not give way.
    if (task != Task::Asked && RequestWaiting()) return "gave way";
  }
}

}  // namespace kvhost::media
