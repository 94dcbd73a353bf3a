// The four lens kernels as one algorithm: shape (circle or square) and way of writing (alone or
// over the layer already in the output) are compile-time choices. Reads the lens record only;
// writes only its own output pixel and, in scatter mode, advances the shared generator.
#include "kernels/lens_kernels.h"

#include <cmath>

#include "host/services.h"
#include "kernels/conversions.h"
#include "kernels/lens_record.h"
#include "kernels/over_straight.h"
#include "kernels/scatter.h"
#include "kernels/soft_sampler.h"

namespace vizorel {

double Smoothstep01(double t) noexcept {
  // Written so that NaN lands on 0: a lens whose geometry is not finite covers nothing.
  if (!(t >= 0.0)) return 0.0;
  if (t > 1.0) return 1.0;
  return (3.0 - t * 2.0) * (t * t);
}

namespace {

enum class Shape { Circle, Square };
enum class Writing { Alone, Over };

// Feather factor of the pixel at offset (dx, dy), or false when it lies outside the lens. The
// outside tests are phrased as "not inside" so that NaN geometry leaves every pixel outside.
template <Shape shape>
bool LensCoverage(const LensRecord& lens, double dx, double dy, double* f) noexcept {
  const kv::SquareRootFn squareRoot = lens.host->utilities->squareRoot;
  if constexpr (shape == Shape::Circle) {
    const double q = dy * dy + dx * dx;
    if (!(q < lens.outerRadiusSquared)) return false;
    if (q <= lens.innerRadiusSquared) {
      *f = 1.0;
    } else {
      const double d = squareRoot(q);
      *f = Smoothstep01((lens.outerRadius - d) * lens.inverseFeatherWidth);
    }
  } else {
    const double a = std::fabs(dx);
    const double b = std::fabs(dy);
    if (!(a < lens.outerRadius) || !(b < lens.outerRadius)) return false;
    const double r = lens.innerRadius;
    const double k = lens.inverseFeatherWidth;
    const bool aInner = a <= r;
    const bool bInner = b <= r;
    if (aInner && bInner) {
      *f = 1.0;
    } else if (bInner) {
      *f = Smoothstep01((lens.outerRadius - a) * k);
    } else if (aInner) {
      *f = Smoothstep01((lens.outerRadius - b) * k);
    } else {
      const double u = (a - r) * k;
      const double v = (b - r) * k;
      *f = Smoothstep01(1.0 - squareRoot(v * v + u * u));
    }
  }
  return true;
}

int32_t SampleStandard(const LensRecord& lens, double sx, double sy, kv::Pixel8* dest) noexcept {
  const kv::HostInput& host = *lens.host;
  return host.utilities->sampleAt(host.effectRef, ToFixed16(sx), ToFixed16(sy), &lens.sampling,
                                  dest);
}

uint8_t MixByte(uint8_t standard, uint8_t soft, double mix) noexcept {
  const double difference = static_cast<double>(static_cast<int32_t>(soft) - standard);
  return TruncateToByte(difference * mix + static_cast<double>(standard));
}

// Fills `pixel` by the record's scaling mode; the result is SampleAt's, or 0 where it is unused.
int32_t MakeLensPixel(const LensRecord& lens, double sx, double sy, kv::Pixel8* pixel) noexcept {
  switch (lens.scalingMode) {
    case ScalingModeSoft: *pixel = SampleSoft(sx, sy, lens.sampling.source); return 0;
    case ScalingModeScatter: {
      const double r1 = ScatterRandom();  // x is drawn first
      const double r2 = ScatterRandom();
      return SampleStandard(lens, sx + r1 * lens.scatterX, r2 * lens.scatterY + sy, pixel);
    }
    case ScalingModeSoftMix: {
      const int32_t result = SampleStandard(lens, sx, sy, pixel);
      const kv::Pixel8 soft = SampleSoft(sx, sy, lens.sampling.source);
      const double mix = lens.softMix;
      pixel->alpha = MixByte(pixel->alpha, soft.alpha, mix);
      pixel->red = MixByte(pixel->red, soft.red, mix);
      pixel->green = MixByte(pixel->green, soft.green, mix);
      pixel->blue = MixByte(pixel->blue, soft.blue, mix);
      return result;
    }
    default:  // ScalingModeStandard, and any code a damaged record could carry
      return SampleStandard(lens, sx, sy, pixel);
  }
}

template <Shape shape, Writing writing>
int32_t LensKernel(void* user, int32_t x, int32_t y, kv::Pixel8* out) noexcept {
  const LensRecord& lens = *static_cast<const LensRecord*>(user);
  const double dx = static_cast<double>(x) - lens.centerX;
  const double dy = static_cast<double>(y) - lens.centerY;

  double f = 0.0;
  if (!LensCoverage<shape>(lens, dx, dy, &f)) {
    if constexpr (writing == Writing::Alone) *out = kv::Pixel8{0, 0, 0, 0};
    return 0;
  }
  const double c = lens.opacity * f;

  const double sx = lens.inverseMagnification * dx + lens.sourceCenterX;
  const double sy = lens.inverseMagnification * dy + lens.sourceCenterY;

  kv::Pixel8 local{0, 0, 0, 0};
  kv::Pixel8* pixel = writing == Writing::Alone ? out : &local;
  const int32_t result = MakeLensPixel(lens, sx, sy, pixel);

  // Coverage travels in alpha alone; the colour stays straight.
  pixel->alpha = TruncateToByte(static_cast<double>(pixel->alpha) * c);

  if constexpr (writing == Writing::Over) *out = OverStraight(local, *out);
  return result;
}

}  // namespace

int32_t LensCircleAlone(void* lens, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  return LensKernel<Shape::Circle, Writing::Alone>(lens, x, y, out);
}
int32_t LensSquareAlone(void* lens, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  return LensKernel<Shape::Square, Writing::Alone>(lens, x, y, out);
}
int32_t LensCircleOver(void* lens, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  return LensKernel<Shape::Circle, Writing::Over>(lens, x, y, out);
}
int32_t LensSquareOver(void* lens, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  return LensKernel<Shape::Square, Writing::Over>(lens, x, y, out);
}

}  // namespace vizorel
