// The soft sampler: B-spline weights, the horizontal and vertical passes, and pixel access with
// the grey default. Reads image memory only; knows nothing of the lens or the host's services.
#include "kernels/soft_sampler.h"

#include <cstring>

#include "kernels/conversions.h"

#if defined(__SSE2__)
#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#endif

namespace vizorel {

namespace {

constexpr double Sixth = 0.16666666666666666;

// The B-spline weights for a fraction t, unscaled (they sum to 6), each in its written order.
// The vertical pass uses them as they are, the horizontal one each times the sixth.
struct Spline {
  double a0, a1, a2, a3;
};
inline Spline SplineWeights(double t) noexcept {
  const double u = 1.0 - t;
  const double t2 = t * t;
  const double t3 = t2 * t;
  return Spline{(u * u) * u, (t3 * 3.0 - t2 * 6.0) + 4.0, ((t2 + t) - t3) * 3.0 + 1.0, t3};
}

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

#if defined(__SSE2__)

// Lanes hold (alpha, red) and (green, blue); each lane does exactly the scalar sums' operations
// in their order, and IEEE doubles give the same bits in a lane as in a scalar register.
struct ChannelPair {
  __m128d ar;
  __m128d gb;
};

// TruncateToByte of each lane, kept as a double: NaN and v <= 0 give 0, v >= 255 gives 255.
// maxpd returns its second operand when either is NaN, so NaN lands on 0.
inline __m128d TruncatedBytes(__m128d v) noexcept {
  const __m128d clamped = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(255.0));
  return _mm_cvtepi32_pd(_mm_cvttpd_epi32(clamped));
}

// The row's four pixels are contiguous and all inside the image.
inline ChannelPair InteriorRowSum(const uint8_t* row, __m128d w0, __m128d w1, __m128d w2,
                                  __m128d w3) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
  const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
  const __m128i q0 = _mm_unpacklo_epi16(lo, zero);
  const __m128i q1 = _mm_unpackhi_epi16(lo, zero);
  const __m128i q2 = _mm_unpacklo_epi16(hi, zero);
  const __m128i q3 = _mm_unpackhi_epi16(hi, zero);
  const __m128d half = _mm_set1_pd(0.5);
  auto sum = [&](__m128d p0, __m128d p1, __m128d p2, __m128d p3) {
    __m128d v = _mm_add_pd(_mm_mul_pd(p0, w0), _mm_mul_pd(p1, w1));
    v = _mm_add_pd(v, _mm_mul_pd(p2, w2));
    v = _mm_add_pd(v, _mm_mul_pd(p3, w3));
    return TruncatedBytes(_mm_add_pd(v, half));
  };
  auto upper = [](__m128i q) { return _mm_cvtepi32_pd(_mm_unpackhi_epi64(q, q)); };
  return ChannelPair{
      sum(_mm_cvtepi32_pd(q0), _mm_cvtepi32_pd(q1), _mm_cvtepi32_pd(q2), _mm_cvtepi32_pd(q3)),
      sum(upper(q0), upper(q1), upper(q2), upper(q3))};
}

// SampleSoft where the whole 4 x 4 block lies inside the image: no per-pixel tests, one row
// pointer per row, the row results kept as doubles of their bytes for the vertical pass.
kv::Pixel8 SampleSoftInterior(const uint8_t* topLeft, int64_t rowBytes, double w0, double w1,
                              double w2, double w3, double ty) noexcept {
  const __m128d v0 = _mm_set1_pd(w0);
  const __m128d v1 = _mm_set1_pd(w1);
  const __m128d v2 = _mm_set1_pd(w2);
  const __m128d v3 = _mm_set1_pd(w3);
  const ChannelPair r0 = InteriorRowSum(topLeft, v0, v1, v2, v3);
  const ChannelPair r1 = InteriorRowSum(topLeft + rowBytes, v0, v1, v2, v3);
  const ChannelPair r2 = InteriorRowSum(topLeft + 2 * rowBytes, v0, v1, v2, v3);
  const ChannelPair r3 = InteriorRowSum(topLeft + 3 * rowBytes, v0, v1, v2, v3);

  const Spline column = SplineWeights(ty);
  const __m128d a0 = _mm_set1_pd(column.a0);
  const __m128d a1 = _mm_set1_pd(column.a1);
  const __m128d a2 = _mm_set1_pd(column.a2);
  const __m128d a3 = _mm_set1_pd(column.a3);
  const __m128d sixth = _mm_set1_pd(Sixth);
  const __m128d half = _mm_set1_pd(0.5);
  auto sum = [&](__m128d p0, __m128d p1, __m128d p2, __m128d p3) {
    __m128d v = _mm_add_pd(_mm_mul_pd(p0, a0), _mm_mul_pd(p1, a1));
    v = _mm_add_pd(v, _mm_mul_pd(p2, a2));
    v = _mm_add_pd(v, _mm_mul_pd(p3, a3));
    v = _mm_add_pd(_mm_mul_pd(v, sixth), half);
    const __m128d clamped = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(255.0));
    return _mm_cvttpd_epi32(clamped);
  };
  const __m128i ar = sum(r0.ar, r1.ar, r2.ar, r3.ar);
  const __m128i gb = sum(r0.gb, r1.gb, r2.gb, r3.gb);
  const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(ar, gb), _mm_setzero_si128());
  const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, _mm_setzero_si128()));
  kv::Pixel8 result;
  std::memcpy(&result, &packed, sizeof result);
  return result;
}

// The same sampler with AVX2: all four bytes of a pixel in the four lanes of one vector, each
// lane doing exactly the operations of the scalar sums in their order, as the SSE2 lanes do.
// Here the sums are truncated without TruncateToByte's clamp, which never acts on them: the
// weights are finite and non-negative (the middle two at least 1/6, unscaled at least 1, the
// outer two products of non-negative factors), and their computed sum exceeds 1 (6 for the
// column's unscaled ones) by a few units in the last place at most, so every sum of bytes plus 0.5
// lies in [0.5, 256). The row results stay doubles: rounding toward zero gives the truncated byte
// as a double, as a conversion to an integer and back would.
#define VIZOREL_AVX2 gnu::target("avx2"), gnu::always_inline

[[VIZOREL_AVX2]] inline __m256d WidePixel(const uint8_t* p) noexcept {
  int32_t bytes = 0;
  std::memcpy(&bytes, p, sizeof bytes);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
}

[[VIZOREL_AVX2]] inline __m256d WideRowSum(const uint8_t* r, __m256d w0, __m256d w1, __m256d w2,
                                           __m256d w3) noexcept {
  __m256d v = _mm256_add_pd(_mm256_mul_pd(WidePixel(r), w0), _mm256_mul_pd(WidePixel(r + 4), w1));
  v = _mm256_add_pd(v, _mm256_mul_pd(WidePixel(r + 8), w2));
  v = _mm256_add_pd(v, _mm256_mul_pd(WidePixel(r + 12), w3));
  return _mm256_round_pd(_mm256_add_pd(v, _mm256_set1_pd(0.5)),
                         _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// The spline weights of both fractions at once, (tx, ty) in the two lanes, each lane doing
// SplineWeights' operations in its order.
struct SplinePair {
  __m128d a0, a1, a2, a3;
};
[[VIZOREL_AVX2]] inline SplinePair SplineWeightPair(__m128d t) noexcept {
  const __m128d u = _mm_sub_pd(_mm_set1_pd(1.0), t);
  const __m128d t2 = _mm_mul_pd(t, t);
  const __m128d t3 = _mm_mul_pd(t2, t);
  const __m128d a1 =
      _mm_add_pd(_mm_sub_pd(_mm_mul_pd(t3, _mm_set1_pd(3.0)), _mm_mul_pd(t2, _mm_set1_pd(6.0))),
                 _mm_set1_pd(4.0));
  const __m128d a2 =
      _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_add_pd(t2, t), t3), _mm_set1_pd(3.0)), _mm_set1_pd(1.0));
  return SplinePair{_mm_mul_pd(_mm_mul_pd(u, u), u), a1, a2, t3};
}

// The row weight of a lane-0 weight (times the sixth), and the column weight of lane 1, in
// every lane.
[[VIZOREL_AVX2]] inline __m256d RowWeight(__m128d a) noexcept {
  return _mm256_broadcastsd_pd(_mm_mul_sd(a, _mm_set_sd(Sixth)));
}
[[VIZOREL_AVX2]] inline __m256d ColumnWeight(__m128d a) noexcept {
  return _mm256_permute4x64_pd(_mm256_castpd128_pd256(a), 0x55);
}

[[VIZOREL_AVX2]] inline kv::Pixel8 SampleSoftInteriorAvx2(const uint8_t* topLeft, int64_t rowBytes,
                                                          const SplinePair& a) noexcept {
  const __m256d v0 = RowWeight(a.a0);
  const __m256d v1 = RowWeight(a.a1);
  const __m256d v2 = RowWeight(a.a2);
  const __m256d v3 = RowWeight(a.a3);
  const __m256d r0 = WideRowSum(topLeft, v0, v1, v2, v3);
  const __m256d r1 = WideRowSum(topLeft + rowBytes, v0, v1, v2, v3);
  const __m256d r2 = WideRowSum(topLeft + 2 * rowBytes, v0, v1, v2, v3);
  const __m256d r3 = WideRowSum(topLeft + 3 * rowBytes, v0, v1, v2, v3);

  __m256d v =
      _mm256_add_pd(_mm256_mul_pd(r0, ColumnWeight(a.a0)), _mm256_mul_pd(r1, ColumnWeight(a.a1)));
  v = _mm256_add_pd(v, _mm256_mul_pd(r2, ColumnWeight(a.a2)));
  v = _mm256_add_pd(v, _mm256_mul_pd(r3, ColumnWeight(a.a3)));
  v = _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(Sixth)), _mm256_set1_pd(0.5));
  const __m128i bytes = _mm256_cvttpd_epi32(v);
  const __m128i words = _mm_packs_epi32(bytes, _mm_setzero_si128());
  const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, _mm_setzero_si128()));
  kv::Pixel8 result;
  std::memcpy(&result, &packed, sizeof result);
  return result;
}

kv::Pixel8 SoftEdgeSample(int32_t ix, int32_t iy, double w0, double w1, double w2, double w3,
                          double ty, const kv::ImageBuffer* image) noexcept;

// SampleSoft on a processor with AVX2, the cell's floor included: floor(v) as a double is
// trunc(v) less 1 for a negative non-integer, and v less it is the scalar fraction, but for
// v = -0: there it is +0 where the scalar's is -0. That only turns t3 and the last weight into
// +0 where they were -0, and adding a zero of either sign to the other products changes no sum
// (a zero sum is +0 either way), so the bytes are the same.
// The cell is told from the truncated floors, which are INT32_MIN for NaN and for coordinates
// past an int32: an interior cell's indices are small, so its coordinates passed CellFloor's
// range test, which only the other cells then make.
[[gnu::target("avx2"), gnu::noinline]] kv::Pixel8 SampleSoftAvx2(
    double x, double y, const kv::ImageBuffer* image) noexcept {
  const __m128d position = _mm_set_pd(y, x);
  const __m128d floors = _mm_floor_pd(position);
  const __m128i cells = _mm_cvttpd_epi32(floors);
  const int32_t ix = _mm_cvtsi128_si32(cells);
  const int32_t iy = _mm_cvtsi128_si32(_mm_shuffle_epi32(cells, 1));
  const __m128d fractions = _mm_sub_pd(position, floors);
  const SplinePair weights = SplineWeightPair(fractions);
  if (image->data != nullptr && ix >= 1 && iy >= 1 && static_cast<int64_t>(ix) + 2 < image->width &&
      static_cast<int64_t>(iy) + 2 < image->height) {
    const int64_t rowBytes = image->rowBytes;
    const uint8_t* topLeft = image->data + rowBytes * (iy - 1) + 4 * static_cast<int64_t>(ix - 1);
    return SampleSoftInteriorAvx2(topLeft, rowBytes, weights);
  }
  if (!(x > -2147483647.0 && x < 2147483645.0) || !(y > -2147483647.0 && y < 2147483645.0))
    return SoftGreyDefault;
  auto row = [&](__m128d a) { return _mm_cvtsd_f64(_mm_mul_sd(a, _mm_set_sd(Sixth))); };
  return SoftEdgeSample(ix, iy, row(weights.a0), row(weights.a1), row(weights.a2), row(weights.a3),
                        _mm_cvtsd_f64(_mm_unpackhi_pd(fractions, fractions)), image);
}

#undef VIZOREL_AVX2

// AVX2 needs the processor's support and the system's saving of the wide registers (XCR0's
// SSE and AVX state bits). Asked once, on first use, so that nothing runs when the library
// loads; threads that ask at the same moment all store the same answer.
constexpr int32_t WideUnknown = 0;
constexpr int32_t WideNo = 1;
constexpr int32_t WideYes = 2;
constinit std::atomic<int32_t> WideState{WideUnknown};

int32_t DetectWide() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return WideNo;
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6u) != 6u) return WideNo;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX2)) return WideNo;
  return WideYes;
}

bool WideAvailable() noexcept {
  int32_t state = WideState.load(std::memory_order_relaxed);
  if (state == WideUnknown) [[unlikely]] {
    state = DetectWide();
    WideState.store(state, std::memory_order_relaxed);
  }
  return state == WideYes;
}

#endif  // __SSE2__

// A cell reaching past the image's edges, or an image without memory: each neighbour through
// PixelOrGrey. Out of line, so that the interior path saves no registers for it.
[[gnu::noinline]] kv::Pixel8 SoftEdgeSample(int32_t ix, int32_t iy, double w0, double w1, double w2,
                                            double w3, double ty,
                                            const kv::ImageBuffer* image) noexcept {
  kv::Pixel8 rows[4];
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t j = iy - 1 + k;
    rows[k] =
        SoftRowSum(PixelOrGrey(ix - 1, j, image), PixelOrGrey(ix, j, image),
                   PixelOrGrey(ix + 1, j, image), PixelOrGrey(ix + 2, j, image), w0, w1, w2, w3);
  }
  return SoftColumnSum(rows[0], rows[1], rows[2], rows[3], ty);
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
  return kv::Pixel8{
      sum(p0.alpha, p1.alpha, p2.alpha, p3.alpha), sum(p0.red, p1.red, p2.red, p3.red),
      sum(p0.green, p1.green, p2.green, p3.green), sum(p0.blue, p1.blue, p2.blue, p3.blue)};
}

kv::Pixel8 SoftColumnSum(kv::Pixel8 r0, kv::Pixel8 r1, kv::Pixel8 r2, kv::Pixel8 r3,
                         double t) noexcept {
  const Spline a = SplineWeights(t);
  auto sum = [&](uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    const double v = (((static_cast<double>(b0) * a.a0 + static_cast<double>(b1) * a.a1) +
                       static_cast<double>(b2) * a.a2) +
                      static_cast<double>(b3) * a.a3) *
                         Sixth +
                     0.5;
    return TruncateToByte(v);
  };
  return kv::Pixel8{
      sum(r0.alpha, r1.alpha, r2.alpha, r3.alpha), sum(r0.red, r1.red, r2.red, r3.red),
      sum(r0.green, r1.green, r2.green, r3.green), sum(r0.blue, r1.blue, r2.blue, r3.blue)};
}

namespace {

// One sampler; the interior shortcuts are a compile-time choice so that the general path can be
// called alone and the shortcuts held to it.
template <bool InteriorShortcut>
kv::Pixel8 Sample(double x, double y, const kv::ImageBuffer* image, SoftPath path) noexcept {
  if (image == nullptr) return kv::Pixel8{0, 0, 0, 0};
#if defined(__SSE2__)
  if (InteriorShortcut && path == SoftPath::Widest && WideAvailable())
    return SampleSoftAvx2(x, y, image);
#else
  (void)path;
#endif
  int32_t ix = 0;
  int32_t iy = 0;
  if (!CellFloor(x, &ix) || !CellFloor(y, &iy)) return SoftGreyDefault;

  const double tx = x - static_cast<double>(ix);
  const double ty = y - static_cast<double>(iy);

  const Spline row = SplineWeights(tx);
  const double w0 = row.a0 * Sixth;
  const double w1 = row.a1 * Sixth;
  const double w2 = row.a2 * Sixth;
  const double w3 = row.a3 * Sixth;

#if defined(__SSE2__)
  // 64-bit bounds: ix + 2 cannot wrap, whatever the image's size.
  if (InteriorShortcut && image->data != nullptr && ix >= 1 && iy >= 1 &&
      static_cast<int64_t>(ix) + 2 < image->width && static_cast<int64_t>(iy) + 2 < image->height) {
    const int64_t rowBytes = image->rowBytes;
    const uint8_t* topLeft = image->data + rowBytes * (iy - 1) + 4 * static_cast<int64_t>(ix - 1);
    return SampleSoftInterior(topLeft, rowBytes, w0, w1, w2, w3, ty);
  }
#endif

  return SoftEdgeSample(ix, iy, w0, w1, w2, w3, ty, image);
}

}  // namespace

kv::Pixel8 SampleSoft(double x, double y, const kv::ImageBuffer* image) noexcept {
  return Sample<true>(x, y, image, SoftPath::Widest);
}

kv::Pixel8 SampleSoftOnPath(double x, double y, const kv::ImageBuffer* image,
                            SoftPath path) noexcept {
  return Sample<true>(x, y, image, path);
}

kv::Pixel8 SampleSoftGeneral(double x, double y, const kv::ImageBuffer* image) noexcept {
  return Sample<false>(x, y, image, SoftPath::Sse2);
}

}  // namespace vizorel
