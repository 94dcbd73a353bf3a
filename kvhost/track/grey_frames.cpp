// Video frames come from ffmpeg's luma plane (kvhost/media/video); a sequence's files are read
// through OpenImageIO a few at a time ahead of the tracker, since decoding a picture costs more
// than tracking in it.
#include "kvhost/track/grey_frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "kvhost/core/cores.h"
#include "kvhost/media/image_io.h"

namespace kvhost::track {

namespace {

struct ReadResult {
  std::string error;
  GreyFrame frame;
};

// Reads only its arguments and locals, so several calls can run at once on the threads that
// SequenceReader::Fill starts. A failed read comes back as text in the result with the frame left
// empty, and surfaces when Next takes that result.
ReadResult ReadGrey(const std::string& path, int64_t number) {
  ReadResult r;
  media::Image image;
  r.error = media::ReadImage(path, image);
  if (!r.error.empty()) return r;
  GreyFrame& f = r.frame;
  f.number = number;
  f.width = image.Width();
  f.height = image.Height();
  f.pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  const kv::Pixel8* p = image.Data();
  // The weights add up to 256, so the shift by 8 divides by their sum and 128 rounds to nearest.
  // White gives (255 * 256 + 128) >> 8 = 255, which still fits a byte; pure red gives (77 * 255 +
  // 128) >> 8 = 77.
  for (size_t i = 0; i < f.pixels.size(); ++i)
    f.pixels[i] =
        static_cast<uint8_t>((77 * p[i].red + 150 * p[i].green + 29 * p[i].blue + 128) >> 8);
  return r;
}

}  // namespace

// `ahead` holds the results for frames[handed] up to frames[requested - 1], in that order, so its
// size is requested - handed. Destroying it waits for reads still running, because a future from
// std::async blocks in its destructor.
struct GreyFrameSource::SequenceReader {
  media::FramePattern pattern;
  std::vector<int64_t> frames;
  size_t handed = 0;     // frames handed over
  size_t requested = 0;  // frames whose reading has started
  std::deque<std::future<ReadResult>> ahead;
  // Bounds both the threads and the decoded pictures held at once: one usable core still gives 2,
  // and 32 cores give 8.
  size_t window = std::clamp<size_t>(UsableCores(), 2, 8);

  void Fill() {
    while (requested < frames.size() && ahead.size() < window) {
      const int64_t n = frames[requested++];
      // launch::async makes the read start now; a deferred one would not run until get(), and
      // nothing would be read ahead.
      ahead.push_back(std::async(std::launch::async, ReadGrey, pattern.PathOf(n), n));
    }
  }
};

GreyFrameSource::GreyFrameSource() = default;
GreyFrameSource::~GreyFrameSource() = default;

std::string GreyFrameSource::Open(const std::string& path, int64_t first, int64_t last) {
  media::Clip clip;
  std::vector<int64_t> frames;
  const media::MediaKind kind = media::MediaKindOf(path);
  switch (kind) {
    case media::MediaKind::Still: {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) return path + ": no such file";
      return path + ": a still image has nothing to track; give a video or a numbered sequence";
    }
    case media::MediaKind::Sequence:
      // A range to its end is what is on disk from `first` on.
      for (int64_t n = first; n <= last; ++n) frames.push_back(n);
      break;
    case media::MediaKind::Video: break;
  }
  // A sequence's pictures are read from `first` on, the first of them fixing the size; one
  // before the range is never opened.
  if (std::string e = kind == media::MediaKind::Sequence ? media::NameClip(path, frames, clip)
                                                         : media::OpenClip(path, clip, frames);
      !e.empty())
    return e;
  return Open(clip, first, last);
}

std::string GreyFrameSource::Open(const media::Clip& clip, int64_t first, int64_t last) {
  path_ = clip.path;
  kind_ = clip.kind;
  // Dropped before anything can fail, so after a failed Open of a sequence Next answers "not open"
  // instead of handing out the previous clip's frames.
  sequence_.reset();
  if (kind_ == media::MediaKind::Still)
    return path_ + ": a still image has nothing to track; give a video or a numbered sequence";
  if (kind_ == media::MediaKind::Video) {
    media::VideoReadOptions options;
    options.pixels = media::VideoPixels::Grey;
    options.firstFrame = first;
    options.lastFrame = last;
    if (std::string e = video_.OpenAt(clip.video, options); !e.empty()) return e;
    width_ = clip.width;
    height_ = clip.height;
    // With 300 frames, first 10 and last -1, end is 299 and the count 290. A first of 400 would
    // give -100, which the next line raises to 0.
    const int64_t end = last < 0 ? clip.Count() - 1 : std::min(last, clip.Count() - 1);
    count_ = std::max<int64_t>(0, end - first + 1);
    next_ = first;
    return {};
  }
  auto reader = std::make_unique<SequenceReader>();
  reader->pattern = clip.pattern;
  for (int64_t n : clip.numbers)
    if (n >= first && (last < 0 || n <= last)) reader->frames.push_back(n);
  if (reader->frames.empty()) return path_ + ": no frame from " + std::to_string(first) + " on";
  // The first picture fixes the size; every later one must match it.
  ReadResult head =
      ReadGrey(reader->pattern.PathOf(reader->frames.front()), reader->frames.front());
  if (!head.error.empty()) return head.error;
  width_ = head.frame.width;
  height_ = head.frame.height;
  count_ = static_cast<int64_t>(reader->frames.size());
  // The head is already decoded, so it enters the queue as a finished future and Next takes it
  // like the others. Setting `requested` to 1 keeps Fill from reading it a second time.
  std::promise<ReadResult> ready;
  ready.set_value(std::move(head));
  reader->ahead.push_back(ready.get_future());
  reader->requested = 1;
  sequence_ = std::move(reader);
  return {};
}

std::string GreyFrameSource::Next(GreyFrame& frame, bool& atEnd) {
  atEnd = false;
  if (kind_ == media::MediaKind::Video) {
    // The frame's own buffer is reused: a fresh one a frame costs its zeroing and page faults.
    frame.pixels.resize(video_.FrameBytes());
    // At the end of the stream this returns an empty error with atEnd set, before next_ advances.
    if (std::string e = video_.ReadRaw(frame.pixels.data(), atEnd); !e.empty() || atEnd) return e;
    frame.number = next_++;
    frame.width = width_;
    frame.height = height_;
    return {};
  }
  if (!sequence_) return path_ + ": not open";
  SequenceReader& s = *sequence_;
  // Open queued only the head, so the first call starts the rest of the window here. With a window
  // of 4 it adds three reads, takes the head, and the Fill at the end starts the fifth, which
  // decodes while the caller works.
  s.Fill();
  if (s.ahead.empty()) {
    atEnd = true;
    return {};
  }
  // Waits for the oldest read even if later ones are done, which keeps the frames in sequence
  // order.
  ReadResult r = s.ahead.front().get();
  s.ahead.pop_front();
  ++s.handed;
  if (!r.error.empty()) return r.error;
  if (r.frame.width != width_ || r.frame.height != height_)
    return s.pattern.PathOf(r.frame.number) + ": " + std::to_string(r.frame.width) + "x" +
           std::to_string(r.frame.height) + ", unlike the sequence's first frame (" +
           std::to_string(width_) + "x" + std::to_string(height_) + ")";
  frame = std::move(r.frame);
  s.Fill();
  return {};
}

// ---- store ----------------------------------------------------------------------------------

FrameStore::FrameStore(size_t memoryBudgetBytes) : budget_(memoryBudgetBytes) {}

FrameStore::~FrameStore() {
  if (file_ >= 0) ::close(file_);
}

// Keeps frames in memory until one would exceed the budget, then writes that one and all later
// ones to the file, even if a smaller one would fit. Indexes below memory_.size() are thus in
// memory and the rest on file. Frames must share the first one's size, which Get uses for those on
// file.
std::string FrameStore::Add(GreyFrame frame) {
  const size_t bytes = frame.pixels.size();
  if (numbers_.empty()) {
    width_ = frame.width;
    height_ = frame.height;
  }
  numbers_.push_back(frame.number);
  if (offsets_.empty() && inMemoryBytes_ + bytes <= budget_) {
    inMemoryBytes_ += bytes;
    memory_.push_back(std::move(frame));
    return {};
  }
  if (file_ < 0) {
    std::string name = (std::filesystem::temp_directory_path() / "kvhost-track-XXXXXX").string();
    // mkostemp writes the chosen name into the buffer. Unlinking it at once leaves the descriptor
    // as the only hold on the file, so its space is freed on close, even if the process dies.
    file_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (file_ < 0) return "cannot make a temporary file for the frames before the start frame";
    ::unlink(name.c_str());
  }
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pwrite(file_, frame.pixels.data() + done, bytes - done,
                               static_cast<off_t>(fileBytes_ + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "cannot keep the frames before the start frame (is the disk full?)";
    done += static_cast<size_t>(n);
  }
  // The end offset moves only after the whole frame is written, so bytes from a write that failed
  // midway are overwritten by the next frame.
  offsets_.push_back(fileBytes_);
  fileBytes_ += static_cast<int64_t>(bytes);
  return {};
}

std::string FrameStore::Get(size_t index, GreyFrame& frame) const {
  if (index >= numbers_.size()) return "no such stored frame";
  if (index < memory_.size()) {
    frame = memory_[index];
    return {};
  }
  frame.number = numbers_[index];
  frame.width = width_;
  frame.height = height_;
  frame.pixels.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));
  // With a budget of 1000 bytes and frames of 300, three stay in memory; index 4 is then
  // offsets_[1], byte 300 of the file.
  const int64_t at = offsets_[index - memory_.size()];
  size_t done = 0;
  while (done < frame.pixels.size()) {
    const ssize_t n = ::pread(file_, frame.pixels.data() + done, frame.pixels.size() - done,
                              static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the frame did; without this exit the loop would never
    // finish.
    if (n <= 0) return "cannot read back a stored frame";
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kvhost::track
