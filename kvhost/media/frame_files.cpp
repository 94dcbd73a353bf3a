// Reading and writing a job's frames: stills and sequence files through image_io, videos
// through the ffmpeg pipes of video.
#include "kvhost/media/frame_files.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <mutex>

namespace kvhost::media {

namespace {

std::string FrameText(int64_t frame) { return "frame " + std::to_string(frame) + ": "; }

// The rendered pixels with the metadata their source carried, and where the source lies in
// them when they match it pixel for pixel.
Image WithSourceMetadata(engine::JobFrame& frame, bool pixelForPixel) {
  const auto* metadata = std::any_cast<std::shared_ptr<ImageMetadata>>(&frame.carried);
  Image image(std::move(frame.output), metadata != nullptr ? *metadata : nullptr);
  if (pixelForPixel) image.PlaceSourceAt(frame.layout.originX, frame.layout.originY);
  return image;
}

}  // namespace

std::string StillSource::Read(engine::JobFrame& into, bool& atEnd) {
  atEnd = into.index >= Count();
  if (atEnd) return {};
  into.number = numbers_[static_cast<size_t>(into.index)];
  into.input = still_;
  into.carried = still_->Metadata();
  return {};
}

std::string SequenceSource::Read(engine::JobFrame& into, bool& atEnd) {
  atEnd = into.index >= Count();
  if (atEnd) return {};
  into.number = numbers_[static_cast<size_t>(into.index)];
  Image image;
  if (std::string e = ReadImage(pattern_.PathOf(into.number), image); !e.empty()) return e;
  into.carried = image.Metadata();
  into.input = std::make_shared<const Image>(std::move(image));
  return {};
}

// Frames the job let go of; a frame comes back here when its last holder drops it, from
// whichever thread that is.
struct VideoSource::Spares {
  std::mutex mutex;
  std::vector<engine::Frame> frames;

  engine::Frame Take() {
    const std::lock_guard lock(mutex);
    if (frames.empty()) return {};
    engine::Frame f = std::move(frames.back());
    frames.pop_back();
    return f;
  }
  void Give(engine::Frame f) {
    const std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  }
};

VideoSource::VideoSource() : spares_(std::make_shared<Spares>()) {}

std::string VideoSource::Open(const std::string& path, std::vector<int64_t> numbers) {
  VideoClip clip;
  if (std::string e = OpenVideoClip(path, clip); !e.empty()) return e;
  return Open(clip, std::move(numbers));
}

std::string VideoSource::Open(const VideoClip& clip, std::vector<int64_t> numbers) {
  path_ = clip.path;
  numbers_ = std::move(numbers);
  next_ = numbers_.empty() ? 0 : numbers_.front();
  read_ = 0;
  VideoReadOptions options;
  options.firstFrame = next_;
  if (!numbers_.empty()) options.lastFrame = numbers_.back();
  if (std::string e = reader_.OpenAt(clip, options); !e.empty()) return e;
  slots_ = clip.slots;
  times_ = clip.fromFirst;
  count_ = clip.Count();
  return {};
}

std::string VideoSource::Shortfall() const {
  // Asked for a range, every frame of it came or Read said which did not.
  if (!numbers_.empty()) return {};
  // Fewer frames than the packets list, or than the duration holds after the last one read.
  const VideoInfo& info = reader_.Info();
  const double rate = static_cast<double>(info.rateNum) / info.rateDen;
  int64_t expected = count_;
  if (read_ > 0 && read_ <= static_cast<int64_t>(times_.size())) {
    const double shown = times_[static_cast<size_t>(read_ - 1)] + 1.0 / rate;
    expected =
        std::max<int64_t>(expected, read_ + std::llround((info.durationSeconds - shown) * rate));
  }
  if (read_ >= expected) return {};
  return path_ + ": input ended at frame " + std::to_string(read_) + " of " +
         std::to_string(expected);
}

int64_t VideoSource::Count() const {
  if (!numbers_.empty()) return static_cast<int64_t>(numbers_.size());
  return count_;
}

std::string VideoSource::Read(engine::JobFrame& into, bool& atEnd) {
  atEnd = false;
  const bool listed = !numbers_.empty();
  if (listed && into.index >= static_cast<int64_t>(numbers_.size())) {
    atEnd = true;
    return {};
  }
  const int64_t wanted = listed ? numbers_[static_cast<size_t>(into.index)] : next_;
  engine::Frame pixels = spares_->Take();
  for (;;) {
    if (std::string e = reader_.ReadFrame(pixels, atEnd); !e.empty()) return e;
    if (atEnd) {
      if (listed) return NoSuchFrame(path_, wanted, next_);
      return into.index == 0 ? path_ + ": the video holds no frames" : std::string();
    }
    if (next_++ == wanted) break;
  }
  into.number = wanted;
  // The frame is made here, not const, so handing back its pixels is sound.
  into.input = std::shared_ptr<const engine::Frame>(
      new engine::Frame(std::move(pixels)), [spares = spares_](const engine::Frame* f) {
        std::unique_ptr<engine::Frame> owned(const_cast<engine::Frame*>(f));
        try {
          spares->Give(std::move(*owned));
        } catch (const std::bad_alloc&) {  // then the pixels just go
        }
      });
  if (wanted >= 0 && static_cast<size_t>(wanted) < slots_.size())
    into.carried = VideoFrameSlots{slots_[static_cast<size_t>(wanted)]};
  ++read_;
  return {};
}

std::string StillSink::Write(engine::JobFrame& frame) {
  return WriteImage(path_, WithSourceMetadata(frame, pixelForPixel_), links_);
}

std::string SequenceSink::Write(engine::JobFrame& frame) {
  WrittenAside aside;
  if (std::string e = WriteImageAside(pattern_.PathOf(frame.number),
                                      WithSourceMetadata(frame, pixelForPixel_), aside, links_);
      !e.empty())
    return e;
  frame.pending = std::move(aside);
  return {};
}

std::string SequenceSink::Commit(engine::JobFrame& frame) {
  auto* aside = std::any_cast<WrittenAside>(&frame.pending);
  if (aside == nullptr) return {};
  return MoveIntoPlace(*aside, pattern_.PathOf(frame.number));
}

void SequenceSink::Discard(engine::JobFrame& frame) {
  if (auto* aside = std::any_cast<WrittenAside>(&frame.pending)) RemoveWrittenAside(*aside);
}

std::string VideoSink::Write(engine::JobFrame& frame) {
  const engine::Frame* out = &frame.output;
  if (canvas_) {
    // The frame's input sits at the canvas's origin: the frame goes where that puts it.
    if (placed_.Width() != canvas_->width || placed_.Height() != canvas_->height)
      placed_ = engine::Frame(canvas_->width, canvas_->height);
    std::fill(placed_.Data(), placed_.Data() + placed_.PixelCount(), kv::Pixel8{0, 0, 0, 0});
    const int32_t dx = canvas_->originX - frame.layout.originX;
    const int32_t dy = canvas_->originY - frame.layout.originY;
    for (int32_t y = 0; y < frame.output.Height(); ++y) {
      if (y + dy < 0 || y + dy >= placed_.Height()) continue;
      for (int32_t x = 0; x < frame.output.Width(); ++x)
        if (x + dx >= 0 && x + dx < placed_.Width())
          placed_.At(x + dx, y + dy) = frame.output.At(x, y);
    }
    out = &placed_;
  }
  if (!writing_) {
    if (std::string e = writer_.Open(path_, out->Width(), out->Height(), rateNum_, rateDen_,
                                     audioFrom_, {}, audioSpan_);
        !e.empty())
      return e;
    writing_ = true;
  }
  const auto* slots = std::any_cast<VideoFrameSlots>(&frame.carried);
  std::string e = writer_.WriteFrame(*out, slots != nullptr ? slots->slots : 1);
  // A frame of another size is this frame's fault; a failing ffmpeg is the output's.
  return e.empty() || e.find("ffmpeg") != std::string::npos ? e : FrameText(frame.number) + e;
}

std::string VideoSink::Finish() { return writing_ ? writer_.Finish() : std::string(); }

}  // namespace kvhost::media
