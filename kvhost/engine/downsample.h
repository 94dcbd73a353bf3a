// Reduced-resolution rendering as a host does it for previews: the ratio ("1/2" on both axes,
// "1/2x1/4" per axis) and the box reduction of the input layer. Says nothing about how the
// effect scales its own lengths: the host record carries the ratio to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvhost/core/pixel_services.h"
#include "kvhost/engine/frame.h"

namespace kvhost::engine {

constexpr int32_t MaxDownsampleFactor = 64;

// 1/factor on each axis; {1, 1} is full resolution.
struct Downsample {
  int32_t factorX = 1;
  int32_t factorY = 1;
  bool Reduces() const { return factorX != 1 || factorY != 1; }
  bool operator==(const Downsample&) const = default;
};

// "1", "1/N" or "1/Nx1/M" (x then y), N and M from 1 to 64. Empty on success, else one line.
std::string ParseDownsample(std::string_view text, Downsample& out);
// The inverse of ParseDownsample ("1/2", "1/2x1/4", "1").
std::string DownsampleText(const Downsample& d);

// Size of a reduced side: every started block of `factor` pixels gives one pixel.
int32_t ReducedSide(int32_t full, int32_t factor);

// Each output pixel is the average of its block (the edge blocks may be smaller), averaged
// with alpha weighting so that transparent pixels lend no colour; rounded to the nearest byte.
// With a pool the rows are shared over its threads; the bytes are the same.
Frame ReduceFrame(const Frame& full, const Downsample& d, PixelPass* pool = nullptr);

}  // namespace kvhost::engine
