// The two double-to-integer conversions of the per-pixel path: a 16.16 position and a byte.
// Both truncate toward zero and are defined for every double, NaN and infinities included;
// in range they are the plain truncation.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/records.h"

namespace vizorel {

namespace conversions {

// The truncation as the processor makes it: any double whose truncation does not fit an int32
// (NaN, infinities, beyond either end) gives INT32_MIN, so an in-range answer is told apart by
// one integer comparison, and only INT32_MIN itself needs a second look.
inline int32_t Truncated(double v) noexcept {
#if defined(__SSE2__)
  return _mm_cvttsd_si32(_mm_set_sd(v));
#else
  return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int32_t>(v) : INT32_MIN;
#endif
}

[[gnu::noinline]] inline kv::Fixed16 SaturatedFixed16(double p) noexcept {
  if (p != p) return 0;
  if (p >= 2147483648.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return static_cast<kv::Fixed16>(p);
}

[[gnu::noinline]] inline uint8_t ClampedByte(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace conversions

// Positions without a 16.16 form (|v| >= 32768 px) saturate to the nearest one; NaN is 0.
inline kv::Fixed16 ToFixed16(double v) noexcept {
  const double p = v * 65536.0;
  const int32_t t = conversions::Truncated(p);
  if (t != INT32_MIN) [[likely]]
    return t;
  return conversions::SaturatedFixed16(p);
}

// Clamps to 0..255 before truncating, so a coverage or mix outside 0..1 cannot wrap; NaN is 0.
// A truncation of 0 to 254 is the answer (from -1 exclusive, where the clamp gives 0 too).
inline uint8_t TruncateToByte(double v) noexcept {
  const int32_t t = conversions::Truncated(v);
  if (static_cast<uint32_t>(t) < 255u) [[likely]]
    return static_cast<uint8_t>(t);
  return conversions::ClampedByte(v);
}

}  // namespace vizorel
