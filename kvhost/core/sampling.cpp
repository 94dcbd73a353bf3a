// The host's SampleAt: bilinear at 16.16 positions, in premultiplied space, returned straight.
// Owns only the arithmetic of one sample; reads the layer's memory and nothing else.
#include <cstring>

#include "kvhost/core/pixel_services.h"
#include "kvhost/core/sampling_interior.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

#if defined(__SSE2__)

}  // namespace

// The sample of a position whose 2 x 2 neighbourhood lies inside the layer, in SSE2 doubles.
// Every value below is an integer (or, after adding A / 2, a half-integer) under 2^50, which a
// double holds exactly, so the sums equal the 64-bit integer sums of the general path whatever
// their grouping: gy (gx P00 + fx P10) + fy (gx P01 + fx P11), with P the alpha and the alpha
// times each colour, is the sum of weight * P, each row sum under 2^32 and the total under 2^49.
// The quotients are the general path's: floor((C + floor(A / 2)) / A) = floor((C + A / 2) / A),
// since no multiple of A lies between the two numerators; and the double quotient of that
// half-integer numerator by A < 2^40 truncates to its floor, because a quotient that is not an
// integer lies at least 1 / (2A) > 2^-41 below the next one, far more than the half ulp
// (2^-46) by which rounding could carry it there. Alpha is (A + 2^31) / 2^32, a division by a
// power of two, so its truncation is the shift.
// Returns SampleAt's result, 0, so that the callers end in a jump to it.
[[gnu::noinline]] int32_t InteriorSample(const uint8_t* top, const uint8_t* bottom, uint32_t fx,
                                         uint32_t fy, kv::Pixel8* dest) noexcept {
  const __m128i zero = _mm_setzero_si128();
  // (1, colour, colour, colour) per pixel: the premultiplied sums carry alpha times 1 as A.
  const __m128i colourMask = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
  const __m128i alphaOne = _mm_set_epi16(0, 0, 0, 1, 0, 0, 0, 1);
  auto premultiplied = [&](const uint8_t* row) {
    const __m128i words =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
    const __m128i alphas = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0), 0);
    // Each product is at most 255 * 255, so the low 16 bits are the whole product.
    return _mm_mullo_epi16(alphas, _mm_or_si128(_mm_and_si128(words, colourMask), alphaOne));
  };
  const __m128i pt = premultiplied(top);
  const __m128i pb = premultiplied(bottom);
  const __m128i t0 = _mm_unpacklo_epi16(pt, zero);  // left pixel: A, R, G, B as int32
  const __m128i t1 = _mm_unpackhi_epi16(pt, zero);  // right pixel
  const __m128i b0 = _mm_unpacklo_epi16(pb, zero);
  const __m128i b1 = _mm_unpackhi_epi16(pb, zero);
  auto low = [](__m128i v) { return _mm_cvtepi32_pd(v); };
  auto high = [](__m128i v) { return _mm_cvtepi32_pd(_mm_unpackhi_epi64(v, v)); };

  const __m128d wx = _mm_cvtepi32_pd(
      _mm_set_epi32(0, 0, static_cast<int32_t>(fx), static_cast<int32_t>(65536u - fx)));
  const __m128d wy = _mm_cvtepi32_pd(
      _mm_set_epi32(0, 0, static_cast<int32_t>(fy), static_cast<int32_t>(65536u - fy)));
  const __m128d gx = _mm_unpacklo_pd(wx, wx);
  const __m128d fxv = _mm_unpackhi_pd(wx, wx);
  const __m128d gy = _mm_unpacklo_pd(wy, wy);
  const __m128d fyv = _mm_unpackhi_pd(wy, wy);
  auto rows = [&](__m128d p00, __m128d p10, __m128d p01, __m128d p11) {
    const __m128d upper = _mm_add_pd(_mm_mul_pd(gx, p00), _mm_mul_pd(fxv, p10));
    const __m128d lower = _mm_add_pd(_mm_mul_pd(gx, p01), _mm_mul_pd(fxv, p11));
    return _mm_add_pd(_mm_mul_pd(gy, upper), _mm_mul_pd(fyv, lower));
  };
  const __m128d ar = rows(low(t0), low(t1), low(b0), low(b1));      // (A, C red)
  const __m128d gb = rows(high(t0), high(t1), high(b0), high(b1));  // (C green, C blue)

  const double a = _mm_cvtsd_f64(ar);
  if (a == 0.0) {
    *dest = kv::Pixel8{0, 0, 0, 0};
    return 0;
  }
  const __m128d halfA = _mm_set1_pd(a * 0.5);
  const __m128d aa = _mm_set1_pd(a);
  const __m128d arNum = _mm_add_pd(ar, _mm_move_sd(halfA, _mm_set_sd(2147483648.0)));
  const __m128d arDen = _mm_move_sd(aa, _mm_set_sd(4294967296.0));
  const __m128i arQ = _mm_cvttpd_epi32(_mm_div_pd(arNum, arDen));
  const __m128i gbQ = _mm_cvttpd_epi32(_mm_div_pd(_mm_add_pd(gb, halfA), aa));
  const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(arQ, gbQ), zero);
  const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, zero));
  std::memcpy(dest, &packed, sizeof packed);
  return 0;
}

// The same sum with AVX2: a pixel's four premultiplied values in the four lanes of one vector,
// each multiplied by its own weight (gx gy and the others, each under 2^32), so that every
// product stays under 2^48 and the total under 2^50, exact as above. The quotients are formed
// as trunc(S / D + 1/2), with D = 2^32 for alpha and A for the colours: for the colours
// floor(C / A + 1/2) is the general path's quotient, and the two roundings (of C / A below
// 256, then of the sum below 256.5) move it by less than 2^-44, while a C / A + 1/2 that is not
// an integer lies at least 1 / (2A) > 2^-41 from one; one that is an integer has C / A exactly
// a half, which both roundings keep. For alpha both steps are exact.
[[gnu::target("avx2"), gnu::noinline]] int32_t InteriorSampleAvx2(const uint8_t* top,
                                                                  const uint8_t* bottom,
                                                                  uint32_t fx, uint32_t fy,
                                                                  kv::Pixel8* dest) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i colourMask = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
  const __m128i alphaOne = _mm_set_epi16(0, 0, 0, 1, 0, 0, 0, 1);
  const __m128i alphaWords = _mm_set_epi8(9, 8, 9, 8, 9, 8, 9, 8, 1, 0, 1, 0, 1, 0, 1, 0);
  const __m128i wt = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)));
  const __m128i wb = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom)));
  // Four neighbours of one alpha a > 0 (an opaque region): A = a 2^32 and each colour sum is a
  // times the plain weighted sum S, so the quotient is floor((S + 2^31) / 2^32), alpha is a,
  // and the sums of the unpremultiplied bytes scaled by 2^-32 (exactly) give both.
  const uint8_t a = top[0];
  const bool oneAlpha = a != 0 && top[4] == a && bottom[0] == a && bottom[4] == a;
  __m128i pt = wt;
  __m128i pb = wb;
  if (!oneAlpha) {
    pt = _mm_mullo_epi16(_mm_shuffle_epi8(wt, alphaWords),
                         _mm_or_si128(_mm_and_si128(wt, colourMask), alphaOne));
    pb = _mm_mullo_epi16(_mm_shuffle_epi8(wb, alphaWords),
                         _mm_or_si128(_mm_and_si128(wb, colourMask), alphaOne));
  }
  const __m256d t0 = _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(pt));
  const __m256d t1 = _mm256_cvtepi32_pd(_mm_unpackhi_epi16(pt, zero));
  const __m256d b0 = _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(pb));
  const __m256d b1 = _mm256_cvtepi32_pd(_mm_unpackhi_epi16(pb, zero));
  const double gx = static_cast<double>(65536u - fx);
  const double gy = static_cast<double>(65536u - fy);
  const double wx = static_cast<double>(fx);
  const double wy = static_cast<double>(fy);
  const __m256d sums = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(gx * gy), t0),
                                                   _mm256_mul_pd(_mm256_set1_pd(wx * gy), t1)),
                                     _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(gx * wy), b0),
                                                   _mm256_mul_pd(_mm256_set1_pd(wx * wy), b1)));
  __m256d quotients;
  if (oneAlpha) {
    quotients =
        _mm256_add_pd(_mm256_mul_pd(sums, _mm256_set1_pd(1.0 / 4294967296.0)), _mm256_set1_pd(0.5));
  } else {
    if (_mm256_cvtsd_f64(sums) == 0.0) {
      *dest = kv::Pixel8{0, 0, 0, 0};
      return 0;
    }
    const __m256d divisors =
        _mm256_blend_pd(_mm256_permute4x64_pd(sums, 0), _mm256_set1_pd(4294967296.0), 1);
    quotients = _mm256_add_pd(_mm256_div_pd(sums, divisors), _mm256_set1_pd(0.5));
  }
  const __m128i q = _mm256_cvttpd_epi32(quotients);
  const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(q, zero), zero));
  std::memcpy(dest, &packed, sizeof packed);
  return 0;
}

namespace {

// AVX2 where the processor and the system have it (the runtime checks both). Asked during
// static initialisation, so the runtime's feature table is filled first, whatever the order
// of the constructors.
bool AskWideSampling() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool WideSampling = AskWideSampling();

#endif  // __SSE2__

// Positions whose neighbourhood reaches past the layer's edges: every neighbour is tested.
// Out of line, so that the interior path needs no registers saved.
[[gnu::noinline]] int32_t EdgeSample(const kv::ImageBuffer& source, int64_t px, int64_t py,
                                     uint64_t fx, uint64_t fy, kv::Pixel8* dest) noexcept {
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
  const uint64_t gx = 65536u - fx;
  const uint64_t gy = 65536u - fy;
  Accumulator acc;
  acc.Add(source, px, py, gx * gy);
  acc.Add(source, px + 1, py, fx * gy);
  acc.Add(source, px, py + 1, gx * fy);
  acc.Add(source, px + 1, py + 1, fx * fy);
  Finish(acc, dest);
  return 0;
}

}  // namespace

bool WideSamplingAvailable() noexcept {
#if defined(__SSE2__)
  return AskWideSampling();
#else
  return false;
#endif
}

int32_t SampleBilinear(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                       kv::Pixel8* dest) noexcept {
  return SampleBilinearOnPath(source, x, y, dest, SamplePath::Widest);
}

int32_t SampleBilinearOnPath(const kv::ImageBuffer& source, kv::Fixed16 x, kv::Fixed16 y,
                             kv::Pixel8* dest, SamplePath path) noexcept {
  if (source.data == nullptr) {
    *dest = kv::Pixel8{0, 0, 0, 0};
    return 0;
  }
  const int64_t px = x >> 16;  // floor: the shift is arithmetic
  const int64_t py = y >> 16;
  const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFFu;
  const uint32_t fy = static_cast<uint32_t>(y) & 0xFFFFu;

  // Well inside the layer (the whole 2 x 2 neighbourhood exists), no neighbour needs a test;
  // a zero weight adds nothing, so the sum is the same as the edge path's.
  if (px >= 0 && py >= 0 && px + 1 < source.width && py + 1 < source.height) [[likely]] {
    const uint8_t* row = source.data + static_cast<int64_t>(source.rowBytes) * py + 4 * px;
    if ((fx | fy) == 0) {
      std::memcpy(dest, row, sizeof *dest);
      return 0;
    }
#if defined(__SSE2__)
    return WideSampling && path == SamplePath::Widest
               ? InteriorSampleAvx2(row, row + source.rowBytes, fx, fy, dest)
               : InteriorSample(row, row + source.rowBytes, fx, fy, dest);
#else
    const auto* top = reinterpret_cast<const kv::Pixel8*>(row);
    const auto* bottom = reinterpret_cast<const kv::Pixel8*>(row + source.rowBytes);
    const uint64_t gx = 65536u - fx;
    const uint64_t gy = 65536u - fy;
    Accumulator acc;
    acc.AddPixel(top[0], gx * gy);
    acc.AddPixel(top[1], fx * gy);
    acc.AddPixel(bottom[0], gx * fy);
    acc.AddPixel(bottom[1], fx * fy);
    Finish(acc, dest);
#endif
    return 0;
  }
  return EdgeSample(source, px, py, fx, fy, dest);
}

}  // namespace kvhost
