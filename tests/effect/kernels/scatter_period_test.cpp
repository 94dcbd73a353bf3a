// The scatter generator's whole period from state 1: the first return to 1 comes after exactly
// 2^31 - 2 steps, and every state on the way lies in 1 .. 2^31 - 2. Since a step is injective,
// the states before the first return are all different, so every state is visited once.
// Its own executable (a few seconds), labelled "period" so it can run alone.
#include <gtest/gtest.h>

#include "kernels/scatter.h"

TEST(ScatterPeriod, FromStateOneEveryStateOnceThenBackToOne) {
  uint32_t s = 1;
  uint64_t steps = 0;
  uint32_t low = UINT32_MAX, high = 0;
  do {
    s = vizorel::ScatterStep(s);
    ++steps;
    low = s < low ? s : low;
    high = s > high ? s : high;
  } while (s != 1 && steps <= (uint64_t{1} << 31));
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(steps, 2147483646ull);
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 2147483646u);
}
