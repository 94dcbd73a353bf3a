// The kernels' conversions against their plain definitions, at the edges where the fast
// truncation hands over to the saturating one, and on seeded values of every magnitude.
#include "kernels/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// NaN is tested first because it fails both range comparisons and would reach the cast, which is
// undefined for it. In range the cast truncates toward zero: -0.25 gives -16384.
kv::Fixed16 PlainFixed16(double v) {
  const double p = v * 65536.0;
  if (p != p) return 0;
  if (p >= 2147483648.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return static_cast<kv::Fixed16>(p);
}

// The negated comparison sends NaN to 0 along with zero and negatives.
uint8_t PlainByte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace

TEST(Conversions, MatchTheirDefinitions) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = {0.0,    -0.0,  nan,   inf,  -inf,      1e300,
                                -1e300, 0.5,   -0.5,  -1.0, -0.999999, 254.999999,
                                255.0,  255.5, 256.0, 1e10, -1e10};
  // 32768 * 65536 is 2^31, the first product past INT32_MAX, while -32768 gives exactly INT32_MIN.
  // The nextafter calls add the closest doubles on either side.
  for (const double edge : {32768.0, -32768.0}) {
    for (const double d : {-1e-6, -1e-9, 0.0, 1e-9, 1e-6}) values.push_back(edge + d);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 2 * edge));
  }
  std::mt19937_64 random(31);
  std::uniform_real_distribution<double> exponent(-20.0, 40.0);
  // Powers from 2^-20, below one 16.16 step, to 2^40, far past saturation, with random sign. The
  // fixed seed makes failures repeatable.
  for (int i = 0; i < 200000; ++i)
    values.push_back((random() & 1 ? 1 : -1) * std::exp2(exponent(random)));
  for (const double v : values) {
    ASSERT_EQ(vizorel::ToFixed16(v), PlainFixed16(v)) << v;
    ASSERT_EQ(vizorel::TruncateToByte(v), PlainByte(v)) << v;
  }
}
