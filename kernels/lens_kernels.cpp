// The four lens kernels as one algorithm: shape (circle or square) and way of writing (alone or
// over the layer already in the output) are compile-time choices. Reads the lens record only;
// writes only its own output pixel and, in scatter mode, advances the shared generator.
#include "kernels/lens_kernels.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Feather factor of an inside pixel at offset (dx, dy); q is the circle's squared distance.
template <Shape shape>
double Feather(const LensRecord& lens, double dx, double dy, double q) noexcept {
  const kv::SquareRootFn squareRoot = lens.host->utilities->squareRoot;
  if constexpr (shape == Shape::Circle) {
    if (q <= lens.innerRadiusSquared) return 1.0;
    const double d = squareRoot(q);
    return Smoothstep01((lens.outerRadius - d) * lens.inverseFeatherWidth);
  } else {
    const double a = std::fabs(dx);
    const double b = std::fabs(dy);
    const double r = lens.innerRadius;
    const double k = lens.inverseFeatherWidth;
    const bool aInner = a <= r;
    const bool bInner = b <= r;
    if (aInner && bInner) return 1.0;
    if (bInner) return Smoothstep01((lens.outerRadius - a) * k);
    if (aInner) return Smoothstep01((lens.outerRadius - b) * k);
    const double u = (a - r) * k;
    const double v = (b - r) * k;
    return Smoothstep01(1.0 - squareRoot(v * v + u * u));
  }
}

[[gnu::always_inline]] inline int32_t SampleStandard(const LensRecord& lens, double sx, double sy,
                                                     kv::Pixel8* dest) noexcept {
  const kv::HostInput& host = *lens.host;
  return host.utilities->sampleAt(host.effectRef, ToFixed16(sx), ToFixed16(sy), &lens.sampling,
                                  dest);
}

uint8_t MixByte(uint8_t standard, uint8_t soft, double mix) noexcept {
  const double difference = static_cast<double>(static_cast<int32_t>(soft) - standard);
  return TruncateToByte(difference * mix + static_cast<double>(standard));
}

// Fills `pixel` by the record's scaling mode; the result is SampleAt's, or 0 where it is unused.
[[gnu::noinline]] int32_t MakeLensPixel(const LensRecord& lens, double sx, double sy,
                                        kv::Pixel8* pixel) noexcept {
  switch (lens.scalingMode) {
    case ScalingModeSoft: *pixel = SampleSoft(sx, sy, lens.sampling.source); return 0;
    case ScalingModeScatter: {
      double r1 = 0.0;  // x is drawn first
      double r2 = 0.0;
      ScatterRandomPair(&r1, &r2);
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

// *out = OverStraight(upper, *out), written for the kernels' per-pixel path: the same tests in
// the same order, the three colour quotients in vector lanes, the result stored straight from
// the vector. Over an opaque pixel the divisor is 255 * 255 and each colour is
// floor((u ua + l (255 - ua)) / 255), a division by a constant. Otherwise the quotients come
// from one single-precision division, and exactly: each product and the sum u wU + l wL is an
// integer of at most 255 d < 2^24, which a float holds, and a correctly rounded quotient n / d
// truncates to the integer one, because where n / d is not an integer it lies at least
// 1 / d >= 1 / 65025 below the next integer (at most 255), while rounding moves a value below
// 256 by at most 2^-17.
inline void OverInPlace(const kv::Pixel8& upper, kv::Pixel8* out) noexcept {
  const int32_t ua = upper.alpha;
  if (ua == 0) return;
  const int32_t la = out->alpha;
  if (ua == 255 || la == 0) {
    *out = upper;
    return;
  }
#if defined(__SSE2__)
  int32_t u32 = 0;
  int32_t l32 = 0;
  std::memcpy(&u32, &upper, sizeof u32);
  std::memcpy(&l32, out, sizeof l32);
  const __m128i zero = _mm_setzero_si128();
  const __m128i uw = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u32), zero);
  const __m128i lw = _mm_unpacklo_epi8(_mm_cvtsi32_si128(l32), zero);
  __m128i words;
  if (la == 255) {
    // u ua + l (255 - ua) <= 255 * 255 fits a 16-bit lane; m * 32897 >> 23 is m / 255 rounded
    // down for every m up to 255 * 255.
    const __m128i m =
        _mm_add_epi16(_mm_mullo_epi16(uw, _mm_set1_epi16(static_cast<int16_t>(ua))),
                      _mm_mullo_epi16(lw, _mm_set1_epi16(static_cast<int16_t>(255 - ua))));
    words = _mm_srli_epi16(_mm_mulhi_epu16(m, _mm_set1_epi16(static_cast<int16_t>(32897))), 7);
    words = _mm_insert_epi16(words, 255, 0);
  } else {
    const int32_t wU = 255 * ua;
    const int32_t wL = la * (255 - ua);
    const int32_t d = wU + wL;
    const __m128 n = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(uw, zero)),
                                           _mm_set1_ps(static_cast<float>(wU))),
                                _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lw, zero)),
                                           _mm_set1_ps(static_cast<float>(wL))));
    const __m128i q = _mm_cvttps_epi32(_mm_div_ps(n, _mm_set1_ps(static_cast<float>(d))));
    words = _mm_insert_epi16(_mm_packs_epi32(q, zero), ua + la - (ua * la) / 255, 0);
  }
  const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, zero));
  std::memcpy(out, &packed, sizeof packed);
#else
  *out = OverStraight(upper, *out);
#endif
}

// The lens pixel's last steps: coverage on alpha, then the write. Coverage travels in alpha
// alone; the colour stays straight. Full coverage (c = 1) leaves every alpha byte as it is, so
// the conversion is skipped there.
template <Writing writing>
[[gnu::always_inline]] inline void WriteLensPixel(kv::Pixel8 pixel, double c,
                                                  kv::Pixel8* out) noexcept {
  if (c != 1.0) pixel.alpha = TruncateToByte(static_cast<double>(pixel.alpha) * c);
  if constexpr (writing == Writing::Over) {
    OverInPlace(pixel, out);
  } else {
    *out = pixel;
  }
}

// Everything an inside pixel needs; the standard and the soft sample, the common cases, are made
// here, the other modes go through MakeLensPixel. The soft sample comes back in a register and
// stays there for the last steps. Out of line, reached by a jump, so that the kernel's outside
// path (most of a frame) is a leaf of a dozen instructions whatever registers this one saves:
// inlined, the compiler may save them on every call.
template <Shape shape, Writing writing>
[[gnu::noinline]] int32_t LensPixel(const LensRecord& lens, double dx, double dy, double q,
                                    kv::Pixel8* out) noexcept {
  const double c = lens.opacity * Feather<shape>(lens, dx, dy, q);

  const double sx = lens.inverseMagnification * dx + lens.sourceCenterX;
  const double sy = lens.inverseMagnification * dy + lens.sourceCenterY;

  if (lens.scalingMode == ScalingModeSoft) {
    WriteLensPixel<writing>(SampleSoft(sx, sy, lens.sampling.source), c, out);
    return 0;
  }
  // SampleAt writes through a pointer: into the output pixel itself when there is nothing
  // beneath to composite with.
  kv::Pixel8 local{0, 0, 0, 0};
  kv::Pixel8* pixel = writing == Writing::Alone ? out : &local;
  const int32_t result = lens.scalingMode == ScalingModeStandard
                             ? SampleStandard(lens, sx, sy, pixel)
                             : MakeLensPixel(lens, sx, sy, pixel);
  if constexpr (writing == Writing::Over) {
    WriteLensPixel<writing>(local, c, out);
  } else if (c != 1.0) {  // the sample is already in place; only coverage is left
    out->alpha = TruncateToByte(static_cast<double>(out->alpha) * c);
  }
  return result;
}

// The lens test; an outside pixel ends here. The tests are phrased as "not inside" so that NaN
// geometry leaves every pixel outside.
template <Shape shape, Writing writing>
int32_t LensKernel(void* user, int32_t x, int32_t y, kv::Pixel8* out) noexcept {
  const LensRecord& lens = *static_cast<const LensRecord*>(user);
  const double dx = static_cast<double>(x) - lens.centerX;
  const double dy = static_cast<double>(y) - lens.centerY;
  double q = 0.0;
  bool inside = false;
  if constexpr (shape == Shape::Circle) {
    q = dy * dy + dx * dx;
    inside = q < lens.outerRadiusSquared;
  } else {
    inside = std::fabs(dx) < lens.outerRadius && std::fabs(dy) < lens.outerRadius;
  }
  if (inside) [[unlikely]]
    return LensPixel<shape, writing>(lens, dx, dy, q, out);
  if constexpr (writing == Writing::Alone) *out = kv::Pixel8{0, 0, 0, 0};
  return 0;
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
