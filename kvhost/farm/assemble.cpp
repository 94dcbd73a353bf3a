// The assembly loop: read a frame, hand it to the sink.
#include "kvhost/farm/assemble.h"

#include <algorithm>
#include <memory>

#include "kvhost/media/frame_files.h"
#include "kvhost/media/image_io.h"

namespace kvhost::farm {

namespace {

// A number outside the table counts as one slot, so an empty table shows each frame once. With
// slots {1, 3}, frame 1 gives 3 and frame 7 gives 1.
int64_t SlotsOf(const Assembly& a, int64_t number) {
  return number >= 0 && static_cast<size_t>(number) < a.slots.size()
             ? a.slots[static_cast<size_t>(number)]
             : 1;
}

}  // namespace

std::string Assemble(const Assembly& a, const std::function<void()>& frameDone) {
  const auto count = static_cast<int64_t>(a.numbers.size());
  if (count == 0) return a.output + ": no frames to assemble";
  const bool oneAfterAnother = a.numbers.back() - a.numbers.front() + 1 == count &&
                               std::is_sorted(a.numbers.begin(), a.numbers.end());
  const bool eachOnce = std::all_of(a.numbers.begin(), a.numbers.end(),
                                    [&](int64_t n) { return SlotsOf(a, n) == 1; });
  // The caller leaves width at 0 when frame sizes differ, and a canvas needs the layouts that only
  // the loop below hands over; either one rules out the direct read.
  if (oneAfterAnother && eachOnce && a.width > 0 && !a.canvas && !a.ffmpegFrames.empty()) {
    const media::VideoEncoding encoding =
        media::ChooseVideoEncoding(a.output, a.width, a.height, a.encode);
    // An encoder size that differs from the frames' own, as when it pads them, falls through to
    // the sink.
    if (encoding.width == a.width && encoding.height == a.height) {
      media::VideoWriter writer;
      writer.SetOptions(a.encode, a.audioCodec);
      // ffmpeg reads the files itself here, so frameDone is not called on this path.
      if (std::string e =
              writer.OpenFiles(a.output, a.ffmpegFrames, a.numbers.front(), count, a.width,
                               a.height, a.rateNum, a.rateDen, a.audioFrom, a.audioSpan);
          !e.empty())
        return e;
      return writer.Finish();
    }
  }
  media::VideoSink sink(a.output, a.rateNum, a.rateDen, a.audioFrom, a.audioSpan);
  sink.SetOptions(a.encode, a.audioCodec);
  if (a.canvas) sink.SetCanvas(*a.canvas);
  for (size_t i = 0; i < a.numbers.size(); ++i) {
    const int64_t number = a.numbers[i];
    media::Image image;
    if (std::string e = media::ReadImage(a.frames.PathOf(number), image); !e.empty()) return e;
    engine::JobFrame frame;
    // Position in the output, not the source number: for numbers 10, 12 the second frame has index
    // 1 and number 12.
    frame.index = static_cast<int64_t>(i);
    frame.number = number;
    frame.output = std::move(image);
    if (i < a.layouts.size()) frame.layout = a.layouts[i];
    // Looked up by source number, whereas layouts go by position.
    frame.carried = media::VideoFrameSlots{SlotsOf(a, number)};
    if (std::string e = sink.Write(frame); !e.empty()) return e;
    if (frameDone) frameDone();
  }
  return sink.Finish();
}

}  // namespace kvhost::farm
