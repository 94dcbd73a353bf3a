// Straight-alpha over for the Over kernels. Owns only the composite of two pixels; the caller
// stores the result, and the lens coverage is already in the upper pixel's alpha.
#include "kernels/over_straight.h"

#include <cstdint>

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
  auto mix = [&](uint8_t u, uint8_t l) {
    return static_cast<uint8_t>((static_cast<int32_t>(u) * wU + static_cast<int32_t>(l) * wL) / d);
  };
  return kv::Pixel8{static_cast<uint8_t>(alpha), mix(upper.red, lower.red),
                    mix(upper.green, lower.green), mix(upper.blue, lower.blue)};
}

}  // namespace vizorel
