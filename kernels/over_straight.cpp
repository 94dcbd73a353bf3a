// Straight-alpha over for the Over kernels. Owns only the composite of two pixels; the caller
// stores the result, and the lens coverage is already in the upper pixel's alpha.
#include "kernels/over_straight.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vizorel {

kv::Pixel8 OverStraight(const kv::Pixel8& upper, const kv::Pixel8& lower) noexcept {
  const int32_t ua = upper.alpha;
  const int32_t la = lower.alpha;
  if (ua == 0) return lower;
  if (ua == 255) return upper;
  if (la == 0) return upper;

  // Subtracting the rounded-down product rounds the exact over alpha up.
  const int32_t alpha = ua + la - (ua * la) / 255;
  const int32_t wU = 255 * ua;
  const int32_t wL = la * (255 - ua);
  const int32_t d = wU + wL;  // 255 times the exact over alpha; 509 .. 65025
#if defined(__SSE2__)
  // The three colour quotients at once in single precision, and exactly: each product and the
  // sum u wU + l wL is an integer of at most 255 d < 2^24, so a float holds it exactly, and a
  // correctly rounded quotient n / d truncates to the integer one. Where n / d is not an
  // integer it lies at least 1 / d >= 1 / 65025 below the next integer k <= 255, while
  // rounding moves a value below 256 by at most half a float's spacing there, 2^-17.
  int32_t u32 = 0;
  int32_t l32 = 0;
  std::memcpy(&u32, &upper, sizeof u32);
  std::memcpy(&l32, &lower, sizeof l32);
  const __m128i zero = _mm_setzero_si128();
  auto floats = [&](int32_t bytes) {
    const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
  };
  const __m128 n = _mm_add_ps(_mm_mul_ps(floats(u32), _mm_set1_ps(static_cast<float>(wU))),
                              _mm_mul_ps(floats(l32), _mm_set1_ps(static_cast<float>(wL))));
  const __m128i q = _mm_cvttps_epi32(_mm_div_ps(n, _mm_set1_ps(static_cast<float>(d))));
  // The alpha lane holds no colour; its byte is replaced below.
  const __m128i words = _mm_packs_epi32(q, zero);
  const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, zero));
  kv::Pixel8 result;
  std::memcpy(&result, &packed, sizeof result);
  result.alpha = static_cast<uint8_t>(alpha);
  return result;
#else
  auto mix = [&](uint8_t u, uint8_t l) {
    return static_cast<uint8_t>((static_cast<int32_t>(u) * wU + static_cast<int32_t>(l) * wL) / d);
  };
  return kv::Pixel8{static_cast<uint8_t>(alpha), mix(upper.red, lower.red),
                    mix(upper.green, lower.green), mix(upper.blue, lower.blue)};
#endif
}

}  // namespace vizorel
