// Reading and writing a job's frames: stills and sequence files through image_io, videos
// through the ffmpeg pipes of video.
#include "kvhost/tool/frame_files.h"

#include <any>
#include <mutex>

namespace kvhost::tool {

namespace {

std::string FrameText(int64_t frame) { return "frame " + std::to_string(frame) + ": "; }

// The rendered pixels with the metadata their source carried.
Image WithSourceMetadata(engine::JobFrame& frame) {
  const auto* metadata = std::any_cast<std::shared_ptr<ImageMetadata>>(&frame.carried);
  return Image(std::move(frame.output), metadata != nullptr ? *metadata : nullptr);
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
  path_ = path;
  numbers_ = std::move(numbers);
  next_ = numbers_.empty() ? 0 : numbers_.front();
  VideoReadOptions options;
  options.firstFrame = next_;
  if (!numbers_.empty()) options.lastFrame = numbers_.back();
  return reader_.Open(path, options);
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
  return {};
}

std::string StillSink::Write(engine::JobFrame& frame) {
  return WriteImage(path_, WithSourceMetadata(frame));
}

std::string SequenceSink::Write(engine::JobFrame& frame) {
  WrittenAside aside;
  if (std::string e =
          WriteImageAside(pattern_.PathOf(frame.number), WithSourceMetadata(frame), aside);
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
  if (!writing_) {
    if (std::string e = writer_.Open(path_, frame.output.Width(), frame.output.Height(), rateNum_,
                                     rateDen_, audioFrom_, {}, audioSpan_);
        !e.empty())
      return e;
    writing_ = true;
  }
  std::string e = writer_.WriteFrame(frame.output);
  return e.empty() ? e : FrameText(frame.number) + e;
}

std::string VideoSink::Finish() { return writing_ ? writer_.Finish() : std::string(); }

}  // namespace kvhost::tool
