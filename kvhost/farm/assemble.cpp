// The assembly loop: read a frame, hand it to the encoder.
#include "kvhost/farm/assemble.h"

#include "kvhost/tool/image_io.h"

namespace kvhost::farm {

std::string Assemble(const Assembly& a, const std::function<void()>& frameDone) {
  tool::VideoWriter writer;
  bool open = false;
  for (int64_t number : a.numbers) {
    tool::Image frame;
    if (std::string e = tool::ReadImage(a.frames.PathOf(number), frame); !e.empty()) return e;
    if (!open) {
      if (std::string e = writer.Open(a.output, frame.Width(), frame.Height(), a.rateNum, a.rateDen,
                                      a.audioFrom, a.audioSpan);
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
