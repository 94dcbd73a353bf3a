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

// (premultiplied + alpha / 2) / alpha, the weighted mean rounded to nearest, for the three
// colours with one division: n * (1 / alpha) is within 256 * 2^-52 of n / alpha (n < 256 alpha,
// two roundings), so its truncation is the integer quotient or one away from it, and one
// integer step corrects it.
void Finish(const Accumulator& acc, kv::Pixel8* dest) noexcept {
  if (acc.alpha == 0) {
    *dest = kv::Pixel8{0, 0, 0, 0};
    return;
  }
  const uint64_t a = acc.alpha;
  // Signed conversions: x86-64 has no unsigned ones, and every value here is below 2^50.
  const double reciprocal = 1.0 / static_cast<double>(static_cast<int64_t>(a));
  auto straight = [&](uint64_t premultiplied) {
    const uint64_t n = premultiplied + a / 2;
    auto q = static_cast<uint64_t>(
        static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(n)) * reciprocal));
    if (q * a > n) {
      --q;
    } else if ((q + 1) * a <= n) {
      ++q;
    }
    return static_cast<uint8_t>(q);
  };
  dest->alpha = static_cast<uint8_t>((a + (uint64_t{1} << 31)) >> 32);
  dest->red = straight(acc.colour[0]);
  dest->green = straight(acc.colour[1]);
  dest->blue = straight(acc.colour[2]);
}

// All four neighbours opaque. With S the sum of weight * colour, the general path's alpha sum is
// A = 255 * 2^32 and its colour sum 255 * S, so its quotient (255 S + 255 * 2^31) / (255 * 2^32)
// is (S + 2^31) / 2^32: the same byte with a shift for the division, and alpha 255.
void OpaqueMean(const kv::Pixel8& p0, const kv::Pixel8& p1, const kv::Pixel8& p2,
                const kv::Pixel8& p3, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3,
                kv::Pixel8* dest) noexcept {
  constexpr uint64_t Half = uint64_t{1} << 31;
  auto mean = [&](uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
    return static_cast<uint8_t>((w0 * c0 + w1 * c1 + w2 * c2 + w3 * c3 + Half) >> 32);
  };
  *dest = kv::Pixel8{255, mean(p0.red, p1.red, p2.red, p3.red),
                     mean(p0.green, p1.green, p2.green, p3.green),
                     mean(p0.blue, p1.blue, p2.blue, p3.blue)};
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
    if ((top[0].alpha & top[1].alpha & bottom[0].alpha & bottom[1].alpha) == 255) {
      OpaqueMean(top[0], top[1], bottom[0], bottom[1], gx * gy, fx * gy, gx * fy, fx * fy, dest);
      return 0;
    }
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
