// The host's SampleAt: bilinear at 16.16 positions, in premultiplied space, returned straight.
// Owns only the arithmetic of one sample; reads the layer's memory and nothing else.
#include "kvhost/core/pixel_services.h"

namespace kvhost {

namespace {

// Sums of weight * alpha and weight * alpha * colour over the four neighbours, weights in
// units of 2^-32 (they sum to 2^32). Pixels outside the layer are transparent black and add
// nothing.
struct Accumulator {
  uint64_t alpha = 0;
  uint64_t colour[3] = {0, 0, 0};

  void AddPixel(const kv::Pixel8& p, uint64_t weight) noexcept {
    const uint64_t wa = weight * p.alpha;
    alpha += wa;
    colour[0] += wa * p.red;
    colour[1] += wa * p.green;
    colour[2] += wa * p.blue;
  }
  void Add(const kv::ImageBuffer& source, int64_t px, int64_t py, uint64_t weight) noexcept {
    if (weight == 0 || px < 0 || py < 0 || px >= source.width || py >= source.height) return;
    AddPixel(*reinterpret_cast<const kv::Pixel8*>(
                 source.data + static_cast<int64_t>(source.rowBytes) * py + 4 * px),
             weight);
  }
};

// (premultiplied + alpha / 2) / alpha, the weighted mean rounded to nearest. The division is
// done in doubles, which is exact here: both operands are integers below 2^53, and a quotient
// that is not an integer lies at least 1 / alpha (> 2^-40) below the next one, far more than
// the rounding error of a double near 256 (2^-45), so truncating it gives the integer quotient.
uint8_t Straight(uint64_t premultiplied, uint64_t alpha) noexcept {
  return static_cast<uint8_t>(static_cast<double>(premultiplied + alpha / 2) /
                              static_cast<double>(alpha));
}

void Finish(const Accumulator& acc, kv::Pixel8* dest) noexcept {
  if (acc.alpha == 0) {
    *dest = kv::Pixel8{0, 0, 0, 0};
    return;
  }
  dest->alpha = static_cast<uint8_t>((acc.alpha + (uint64_t{1} << 31)) >> 32);
  dest->red = Straight(acc.colour[0], acc.alpha);
  dest->green = Straight(acc.colour[1], acc.alpha);
  dest->blue = Straight(acc.colour[2], acc.alpha);
}


}  // namespace

int32_t SampleBilinear(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                       kv::Pixel8* dest) noexcept {
  if (source.data == nullptr) {
    *dest = kv::Pixel8{0, 0, 0, 0};
    return 0;
  }
  const int64_t px = x >> 16;  // floor: the shift is arithmetic
  const int64_t py = y >> 16;
  const uint64_t fx = static_cast<uint32_t>(x) & 0xFFFFu;
  const uint64_t fy = static_cast<uint32_t>(y) & 0xFFFFu;
  const uint64_t gx = 65536u - fx;
  const uint64_t gy = 65536u - fy;

  // Well inside the layer (the whole 2 x 2 neighbourhood exists), no neighbour needs a test;
  // a zero weight adds nothing, so the sum is the same as the general one below.
  if (px >= 0 && py >= 0 && px + 1 < source.width && py + 1 < source.height) {
    const uint8_t* row = source.data + static_cast<int64_t>(source.rowBytes) * py + 4 * px;
    const auto* top = reinterpret_cast<const kv::Pixel8*>(row);
    if ((fx | fy) == 0) {
      *dest = top[0];
      return 0;
    }
    const auto* bottom = reinterpret_cast<const kv::Pixel8*>(row + source.rowBytes);
    Accumulator acc;
    acc.AddPixel(top[0], gx * gy);
    acc.AddPixel(top[1], fx * gy);
    acc.AddPixel(bottom[0], gx * fy);
    acc.AddPixel(bottom[1], fx * fy);
    Finish(acc, dest);
    return 0;
  }

  // An integer position is that pixel, byte for byte: also the colour of a transparent pixel,
  // which the premultiplied sum would lose.
  if (fx == 0 && fy == 0) {
    *dest = kv::Pixel8{0, 0, 0, 0};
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
  Finish(acc, dest);
  return 0;
}

}  // namespace kvhost
