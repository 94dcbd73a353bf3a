// Reading and writing a job's frames: stills and sequence files through image_io, videos
// through the ffmpeg pipes of video.
#include "kvhost/tool/frame_files.h"

#include <any>

namespace kvhost::tool {

namespace {

// Sources fill a JobFrame and sinks write out its rendered pixels. Stills and sequences look up
// the frame number by index and end when the index reaches the count; a video ends when its reader
// says so. An image's metadata travels in the frame's carried field from Read to Write, where it
// joins the output.
std::string FrameText(int64_t frame) { return "frame " + std::to_string(frame) + ": "; }

// The rendered pixels with the metadata their source carried, and where the source lies in
// them when they match it pixel for pixel.
Image WithSourceMetadata(engine::JobFrame& frame, bool pixelForPixel) {
  // The pointer form of any_cast gives null instead of throwing when carried is empty or holds
  // another type, so the stored type must match this one exactly or the metadata is dropped.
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
  // Every frame shares the one still; only the number differs.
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
  // Taken before the image is moved from on the next line.
  into.carried = image.Metadata();
  into.input = std::make_shared<const Image>(std::move(image));
  return {};
}

std::string VideoSource::Open(const std::string& path) {
  path_ = path;
  return reader_.Open(path);
}

std::string VideoSource::Read(engine::JobFrame& into, bool& atEnd) {
  auto frame = std::make_shared<engine::Frame>();
  if (std::string e = reader_.ReadFrame(*frame, atEnd); !e.empty()) return e;
  // An end at index 0 is an error; at any later index it is the normal finish.
  if (atEnd) return into.index == 0 ? path_ + ": the video holds no frames" : std::string();
  into.number = into.index;
  into.input = std::move(frame);
  return {};
}

std::string StillSink::Write(engine::JobFrame& frame) {
  return WriteImage(path_, WithSourceMetadata(frame, pixelForPixel_));
}

std::string SequenceSink::Write(engine::JobFrame& frame) {
  return WriteImage(pattern_.PathOf(frame.number), WithSourceMetadata(frame, pixelForPixel_));
}

std::string VideoSink::Write(engine::JobFrame& frame) {
  // Opened at the first frame, whose output gives the video's size.
  if (!writing_) {
    if (std::string e = writer_.Open(path_, frame.output.Width(), frame.output.Height(), rateNum_,
                                     rateDen_, audioFrom_);
        !e.empty())
      return e;
    writing_ = true;
  }
  std::string e = writer_.WriteFrame(frame.output);
  return e.empty() ? e : FrameText(frame.number) + e;
}

// With no frame written the writer was never opened, so there is nothing to finish.
std::string VideoSink::Finish() { return writing_ ? writer_.Finish() : std::string(); }

}  // namespace kvhost::tool
