// The two double-to-integer conversions of the per-pixel path: a 16.16 position and a byte.
// Both truncate toward zero and are defined for every double, NaN and infinities included;
// in range they are the plain truncation.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// Positions without a 16.16 form (|v| >= 32768 px) saturate to the nearest one; NaN is 0.
inline kv::Fixed16 ToFixed16(double v) noexcept {
  const double p = v * 65536.0;
  if (p != p) return 0;
  if (p >= 2147483648.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return static_cast<kv::Fixed16>(p);
}

// Clamps to 0..255 before truncating, so a coverage or mix outside 0..1 cannot wrap; NaN is 0.
inline uint8_t TruncateToByte(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace vizorel
