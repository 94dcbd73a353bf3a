// The assembly loop: read a frame, hand it to the encoder.
#include "kvhost/farm/assemble.h"

#include <algorithm>

#include "kvhost/tool/image_io.h"

namespace kvhost::farm {

std::string Assemble(const Assembly& a, const std::function<void()>& frameDone) {
  tool::VideoWriter writer;
  const auto count = static_cast<int64_t>(a.numbers.size());
  const bool oneAfterAnother = count > 0 && a.numbers.back() - a.numbers.front() + 1 == count &&
                               std::is_sorted(a.numbers.begin(), a.numbers.end());
  if (oneAfterAnother && a.width > 0 && !a.ffmpegFrames.empty()) {
    if (std::string e =
            writer.OpenFiles(a.output, a.ffmpegFrames, a.numbers.front(), count, a.width, a.height,
                             a.rateNum, a.rateDen, a.audioFrom, a.audioSpan);
        !e.empty())
      return e;
    return writer.Finish();
  }
  bool open = false;
  for (int64_t number : a.numbers) {
    tool::Image frame;
    if (std::string e = tool::ReadImage(a.frames.PathOf(number), frame); !e.empty()) return e;
    if (!open) {
      if (std::string e = writer.Open(a.output, frame.Width(), frame.Height(), a.rateNum, a.rateDen,
                                      a.audioFrom, {}, a.audioSpan);
          !e.empty())
        return e;
      open = true;
    }
    if (std::string e = writer.WriteFrame(frame); !e.empty())
      return "frame " + std::to_string(number) + ": " + e;
    if (frameDone) frameDone();
  }
  if (!open) return a.output + ": no frames to assemble";
  return writer.Finish();
}

}  // namespace kvhost::farm
