// Builds the benchmark frames and the control settings of the workload; nothing is timed here.
#include "bench/frames.h"

#include <cmath>

namespace bench {

// The base is initialised before the members, so Data(), PixelCount() and View() run on a finished
// engine frame.
Frame::Frame(int32_t width, int32_t height)
    : kvhost::engine::Frame(width, height), pixels(Data(), PixelCount()), buffer(View()) {}

void FillVariedAlpha(Frame& frame, uint32_t seed) {
  const int32_t w = frame.buffer.width;
  const int32_t h = frame.buffer.height;
  uint32_t noise = seed * 2654435761u + 1;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps, so a seed gives the same sequence on each run; the channels
      // below take separate 3-bit groups from the top, each adding 0 to 7.
      noise = noise * 1664525u + 1013904223u;
      const double wave = std::sin((x + 31.0 * seed) / 97.0) * std::cos(y / 73.0);
      // Spans about -62 to 318, so the clamp below yields flat runs of 0 and 255 at the wave's
      // extremes.
      const double a = 128.0 + 190.0 * wave;
      kv::Pixel8& p = frame.pixels[static_cast<size_t>(y) * w + x];
      p.alpha = static_cast<uint8_t>(a < 0 ? 0 : a > 255 ? 255 : a);
      p.red = static_cast<uint8_t>((x * 255) / w + (noise >> 29));
      p.green = static_cast<uint8_t>((y * 255) / h + ((noise >> 26) & 7));
      // Stays within 64 to 197: the ramp ends at 126 at most.
      p.blue = static_cast<uint8_t>(((x + y) * 127) / (w + h) + 64 + ((noise >> 23) & 7));
    }
  }
}

std::vector<std::pair<std::string, std::string>> LensControls(const Size& size, const char* scaling,
                                                              const char* blending) {
  // At 1920x1080 this gives Center "960,540" and Size "432", by integer division.
  return {
      {"Shape", "Circle"},
      {"Center", std::to_string(size.width / 2) + "," + std::to_string(size.height / 2)},
      {"Magnification", "200"},
      {"Size", std::to_string(size.height * 2 / 5)},
      {"Feather", "10"},
      {"Opacity", "100"},
      {"Scaling", scaling},
      {"Blending Mode", blending},
  };
}

}  // namespace bench
