// OverStraight: the worked examples, and every alpha pair against the exact over operator.
#include "kernels/over_straight.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_images.h"

using kv::Pixel8;
using vizorel::OverStraight;

namespace {

struct OverCase {
  const char* name;
  Pixel8 upper;
  Pixel8 lower;
  Pixel8 expected;
};

}  // namespace

TEST(OverStraight, WorkedExamples) {
  const OverCase cases[] = {
      {"half red over opaque blue", {128, 255, 0, 0}, {255, 0, 0, 255}, {255, 128, 0, 127}},
      {"alpha rounds up, colour down", {128, 200, 100, 50}, {128, 10, 20, 30}, {192, 136, 73, 43}},
      {"dark over light", {100, 0, 0, 0}, {50, 255, 255, 255}, {131, 59, 59, 59}},
      {"alpha 1 over black", {1, 255, 255, 255}, {255, 0, 0, 0}, {255, 1, 1, 1}},
      {"alpha 254 over black", {254, 255, 255, 255}, {255, 0, 0, 0}, {255, 254, 254, 254}},
      {"transparent over transparent keeps lower", {0, 1, 2, 3}, {0, 4, 5, 6}, {0, 4, 5, 6}},
      {"transparent upper keeps lower", {0, 9, 9, 9}, {77, 1, 2, 3}, {77, 1, 2, 3}},
      {"opaque upper wins", {255, 1, 2, 3}, {200, 90, 91, 92}, {255, 1, 2, 3}},
      {"transparent lower keeps upper", {128, 255, 255, 255}, {0, 9, 9, 9}, {128, 255, 255, 255}},
  };
  for (const OverCase& c : cases) {
    const Pixel8 got = OverStraight(c.upper, c.lower);
    EXPECT_TRUE(SamePixel(got, c.expected))
        << c.name << ": got " << ShowPixel(got) << ", want " << ShowPixel(c.expected);
  }
}

// For every pair of alphas: the alpha is the exact over alpha rounded up, never above 255 and
// 255 over an opaque lower pixel; each colour is the exact weighted mean rounded down, so it lies
// between the two input bytes.
TEST(OverStraight, EveryAlphaPairMatchesExactOver) {
  const uint8_t colours[][2] = {{255, 0}, {0, 255}, {200, 17}, {13, 13}};
  for (int ua = 1; ua <= 254; ++ua) {
    for (int la = 1; la <= 255; ++la) {
      // 255 * exact alpha = 255 * (ua + la) - ua * la
      const int64_t scaled = 255 * (ua + la) - ua * la;
      const int64_t alphaUp = (scaled + 254) / 255;
      for (const auto& c : colours) {
        const Pixel8 up{static_cast<uint8_t>(ua), c[0], c[0], c[0]};
        const Pixel8 lo{static_cast<uint8_t>(la), c[1], c[1], c[1]};
        const Pixel8 got = OverStraight(up, lo);
        ASSERT_EQ(got.alpha, alphaUp) << "ua " << ua << " la " << la;
        if (la == 255) {
          ASSERT_EQ(got.alpha, 255);
        }
        const int64_t num = int64_t{c[0]} * 255 * ua + int64_t{c[1]} * la * (255 - ua);
        ASSERT_EQ(got.red, num / scaled) << "ua " << ua << " la " << la;
        ASSERT_GE(got.red, std::min(c[0], c[1]));
        ASSERT_LE(got.red, std::max(c[0], c[1]));
        ASSERT_EQ(got.red, got.green);
        ASSERT_EQ(got.red, got.blue);
      }
    }
  }
}
