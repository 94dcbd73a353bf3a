// OverStraight over all 65,536 alpha pairs, the early returns included, against the exact
// formulas written out here once more.
#include <gtest/gtest.h>

#include "kernels/over_straight.h"
#include "test_images.h"

// Compares OverStraight with an integer reference for each upper and lower alpha over four channel
// pairs, the other channels being halves, thirds or constants. The first mismatch ends the test.
TEST(OverStraightExhaustive, EveryAlphaPairIncludingTheShortcuts) {
  const uint8_t colours[][2] = {{255, 0}, {0, 255}, {201, 17}, {90, 90}};
  for (int ua = 0; ua <= 255; ++ua) {
    for (int la = 0; la <= 255; ++la) {
      for (const auto& c : colours) {
        const kv::Pixel8 up{static_cast<uint8_t>(ua), c[0], static_cast<uint8_t>(c[0] / 2), 3};
        const kv::Pixel8 lo{static_cast<uint8_t>(la), c[1], static_cast<uint8_t>(c[1] / 3), 250};
        kv::Pixel8 want;
        if (ua == 0) {
          want = lo;
        } else if (ua == 255 || la == 0) {
          want = up;
        } else {
          // Both weights carry a factor of 255. Alphas of 128 and 128 give wU 32640, wL 16256 and
          // d 48896, and a result alpha of 256 - 64 = 192. Here ua is at least 1, so d is never
          // zero.
          const int wU = 255 * ua, wL = la * (255 - ua), d = wU + wL;
          auto mix = [&](int u, int l) { return static_cast<uint8_t>((u * wU + l * wL) / d); };
          want = kv::Pixel8{static_cast<uint8_t>(ua + la - ua * la / 255), mix(up.red, lo.red),
                            mix(up.green, lo.green), mix(up.blue, lo.blue)};
        }
        const kv::Pixel8 got = vizorel::OverStraight(up, lo);
        ASSERT_TRUE(SamePixel(got, want)) << "ua " << ua << " la " << la << ": got "
                                          << ShowPixel(got) << ", want " << ShowPixel(want);
      }
    }
  }
}
