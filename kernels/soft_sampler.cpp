// The soft sampler: B-spline weights, the horizontal and vertical passes, and pixel access with
// the grey default. Reads image memory only; knows nothing of the lens or the host's services.
#include "kernels/soft_sampler.h"

#include "kernels/conversions.h"

namespace vizorel {

namespace {

constexpr double Sixth = 0.16666666666666666;

// A floor whose whole 4-wide neighbourhood (floor - 1 .. floor + 2) has int32 indices. Outside
// that, every neighbour is missing from any image a 32-bit rowBytes can describe, so the grey
// default is also what the full sum would give.
bool CellFloor(double v, int32_t* floor) noexcept {
  if (!(v > -2147483647.0 && v < 2147483645.0)) return false;
  int32_t i = static_cast<int32_t>(v);
  if (v < 0.0 && static_cast<double>(i) != v) i -= 1;
  *floor = i;
  return true;
}

}  // namespace

const kv::Pixel8* PixelAddress(int32_t x, int32_t y, const kv::ImageBuffer* image) noexcept {
  if (x < 0 || y < 0 || x >= image->width || y >= image->height) return nullptr;
  if (image->data == nullptr) return nullptr;
  // 64-bit: a 32-bit product overflows past 2 GiB; a negative rowBytes (bottom-up rows) works.
  const int64_t offset = static_cast<int64_t>(image->rowBytes) * y + 4 * static_cast<int64_t>(x);
  return reinterpret_cast<const kv::Pixel8*>(image->data + offset);
}

kv::Pixel8 PixelOrGrey(int32_t x, int32_t y, const kv::ImageBuffer* image) noexcept {
  const kv::Pixel8* p = PixelAddress(x, y, image);
  return p ? *p : SoftGreyDefault;
}

kv::Pixel8 SoftRowSum(kv::Pixel8 p0, kv::Pixel8 p1, kv::Pixel8 p2, kv::Pixel8 p3, double w0,
                      double w1, double w2, double w3) noexcept {
  auto sum = [&](uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    const double v = ((static_cast<double>(b0) * w0 + static_cast<double>(b1) * w1) +
                      static_cast<double>(b2) * w2) +
                     static_cast<double>(b3) * w3 + 0.5;
    return TruncateToByte(v);
  };
  return kv::Pixel8{sum(p0.alpha, p1.alpha, p2.alpha, p3.alpha),
                    sum(p0.red, p1.red, p2.red, p3.red),
                    sum(p0.green, p1.green, p2.green, p3.green),
                    sum(p0.blue, p1.blue, p2.blue, p3.blue)};
}

kv::Pixel8 SoftColumnSum(kv::Pixel8 r0, kv::Pixel8 r1, kv::Pixel8 r2, kv::Pixel8 r3,
                         double t) noexcept {
  const double u = 1.0 - t;
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double a0 = (u * u) * u;
  const double a1 = (t3 * 3.0 - t2 * 6.0) + 4.0;
  const double a2 = ((t2 + t) - t3) * 3.0 + 1.0;
  const double a3 = t3;
  auto sum = [&](uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    const double v = (((static_cast<double>(b0) * a0 + static_cast<double>(b1) * a1) +
                       static_cast<double>(b2) * a2) +
                      static_cast<double>(b3) * a3) *
                         Sixth +
                     0.5;
    return TruncateToByte(v);
  };
  return kv::Pixel8{sum(r0.alpha, r1.alpha, r2.alpha, r3.alpha),
                    sum(r0.red, r1.red, r2.red, r3.red),
                    sum(r0.green, r1.green, r2.green, r3.green),
                    sum(r0.blue, r1.blue, r2.blue, r3.blue)};
}

kv::Pixel8 SampleSoft(double x, double y, const kv::ImageBuffer* image) noexcept {
  if (image == nullptr) return kv::Pixel8{0, 0, 0, 0};
  int32_t ix = 0;
  int32_t iy = 0;
  if (!CellFloor(x, &ix) || !CellFloor(y, &iy)) return SoftGreyDefault;

  const double tx = x - static_cast<double>(ix);
  const double ty = y - static_cast<double>(iy);

  const double u = 1.0 - tx;
  const double t2 = tx * tx;
  const double t3 = t2 * tx;
  const double w0 = ((u * u) * u) * Sixth;
  const double w1 = ((t3 * 3.0 - t2 * 6.0) + 4.0) * Sixth;
  const double w2 = (((t2 + tx) - t3) * 3.0 + 1.0) * Sixth;
  const double w3 = t3 * Sixth;

  kv::Pixel8 rows[4];
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t j = iy - 1 + k;
    rows[k] = SoftRowSum(PixelOrGrey(ix - 1, j, image), PixelOrGrey(ix, j, image),
                         PixelOrGrey(ix + 1, j, image), PixelOrGrey(ix + 2, j, image), w0, w1, w2,
                         w3);
  }
  return SoftColumnSum(rows[0], rows[1], rows[2], rows[3], ty);
}

}  // namespace vizorel
