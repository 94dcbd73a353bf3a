// The engine's picture: an owned image of the straight 8-bit ARGB pixels the effect reads and
// writes (kv::Pixel8), rows packed, and the one size limit every frame is held to. File
// formats, metadata and codecs belong to the front-ends' media layers, which convert to this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/records.h"

namespace kvhost::engine {

// The largest frame the engine renders and the readers accept: the host's largest layer side,
// and 2^26 pixels in all (8K UHD fits with room to spare).
constexpr int32_t MaxFrameSide = kv::MaxLayerSide;
constexpr int64_t MaxFramePixels = int64_t{1} << 26;

// Empty when width x height is a frame the engine takes, else "WxH: " and the limits.
std::string CheckFrameSize(int64_t width, int64_t height);

class Frame {
 public:
  Frame() = default;
  // Transparent black. The size is not checked here: callers pass sizes they have checked.
  Frame(int32_t width, int32_t height);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  bool Empty() const { return pixels_.empty(); }
  size_t PixelCount() const { return pixels_.size(); }
  kv::Pixel8& At(int32_t x, int32_t y) { return pixels_[Index(x, y)]; }
  const kv::Pixel8& At(int32_t x, int32_t y) const { return pixels_[Index(x, y)]; }
  kv::Pixel8* Data() { return pixels_.data(); }
  const kv::Pixel8* Data() const { return pixels_.data(); }

  // A host-style view of the pixels (top row first, rowBytes 4 * width), valid while this frame
  // lives and keeps its size.
  kv::ImageBuffer View();

 private:
  size_t Index(int32_t x, int32_t y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
  }
  std::vector<kv::Pixel8> pixels_;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// Same size and the same four bytes in every pixel.
bool SamePixels(const Frame& a, const Frame& b);

}  // namespace kvhost::engine
