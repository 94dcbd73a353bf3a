// The benchmark workload: deterministic ARGB frames with varied alpha, and the lens settings of
// every case. Shared by the micro benchmarks and the comparison so both time the same pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/records.h"
#include "kvhost/engine/frame.h"

namespace bench {

// One frame in memory the benchmark owns: an engine frame, with its pixels and its host-style
// description at hand for the peers and the direct service calls.
struct Frame : kvhost::engine::Frame {
  std::span<kv::Pixel8> pixels;
  kv::ImageBuffer buffer{};

  Frame(int32_t width, int32_t height);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  size_t Bytes() const { return pixels.size() * sizeof(kv::Pixel8); }
};

// Smooth colour ramps with a little noise and an alpha that sweeps 0..255 in broad waves (runs
// of fully transparent and fully opaque pixels between soft slopes). `seed` varies the picture.
void FillVariedAlpha(Frame& frame, uint32_t seed);

struct Size {
  int32_t width;
  int32_t height;
  const char* name;
};
constexpr Size Size1080p{1920, 1080, "1080p"};
constexpr Size Size4K{3840, 2160, "4K"};

// The lens of every case: a circle centred, radius 0.4 x frame height, magnification 200 %,
// feather 10, opacity 100 %. The values are kvhost control settings (names as registered).
std::vector<std::pair<std::string, std::string>> LensControls(const Size& size, const char* scaling,
                                                              const char* blending);

}  // namespace bench
