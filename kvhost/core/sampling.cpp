// The host's SampleAt: bilinear at 16.16 positions, in premultiplied space, returned straight.
// Owns only the arithmetic of one sample; reads the layer's memory and nothing else.
#include "kvhost/core/pixel_services.h"

namespace kvhost {

namespace {

// Pixels outside the layer count as transparent black, so they add nothing to either sum.
struct Accumulator {
  uint64_t alpha = 0;   // sum of weight * alpha, weights in units of 2^-32
  uint64_t colour[3] = {0, 0, 0};  // sum of weight * alpha * colour

  void Add(const kv::ImageBuffer& source, int64_t px, int64_t py, uint64_t weight) noexcept {
    if (weight == 0 || px < 0 || py < 0 || px >= source.width || py >= source.height) return;
    const auto* p = reinterpret_cast<const kv::Pixel8*>(
        source.data + static_cast<int64_t>(source.rowBytes) * py + 4 * px);
    const uint64_t wa = weight * p->alpha;
    alpha += wa;
    colour[0] += wa * p->red;
    colour[1] += wa * p->green;
    colour[2] += wa * p->blue;
  }
};

uint8_t Straight(uint64_t premultiplied, uint64_t alpha) noexcept {
  return static_cast<uint8_t>((premultiplied + alpha / 2) / alpha);
}

}  // namespace

int32_t SampleBilinear(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                       kv::Pixel8* dest) noexcept {
  *dest = kv::Pixel8{0, 0, 0, 0};
  if (source.data == nullptr) return 0;

  const int64_t px = x >> 16;  // floor: the shift is arithmetic
  const int64_t py = y >> 16;
  const uint64_t fx = static_cast<uint32_t>(x) & 0xFFFFu;
  const uint64_t fy = static_cast<uint32_t>(y) & 0xFFFFu;
  const uint64_t gx = 65536u - fx;
  const uint64_t gy = 65536u - fy;

  // An integer position is that pixel, byte for byte: also the colour of a transparent pixel,
  // which the premultiplied sum would lose.
  if (fx == 0 && fy == 0) {
    if (px >= 0 && py >= 0 && px < source.width && py < source.height) {
      *dest = *reinterpret_cast<const kv::Pixel8*>(
          source.data + static_cast<int64_t>(source.rowBytes) * py + 4 * px);
    }
    return 0;
  }

  Accumulator acc;
  acc.Add(source, px, py, gx * gy);
  acc.Add(source, px + 1, py, fx * gy);
  acc.Add(source, px, py + 1, gx * fy);
  acc.Add(source, px + 1, py + 1, fx * fy);
  if (acc.alpha == 0) return 0;

  // Weights sum to 2^32, so every quotient below is a weighted mean rounded to nearest.
  dest->alpha = static_cast<uint8_t>((acc.alpha + (uint64_t{1} << 31)) >> 32);
  dest->red = Straight(acc.colour[0], acc.alpha);
  dest->green = Straight(acc.colour[1], acc.alpha);
  dest->blue = Straight(acc.colour[2], acc.alpha);
  return 0;
}

}  // namespace kvhost
