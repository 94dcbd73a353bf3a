// OverStraight: the worked examples, and every alpha pair against the exact over operator.
#include "kernels/over_straight.h"

#include <gtest/gtest.h>

#include "tests/support/test_images.h"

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
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Every pair of alphas, the shortcuts included, against the over operator in exact integers:
// 255 times the exact alpha is S = 255 * (ua + la) - ua * la, the alpha is S / 255 rounded up,
// and each colour is the weighted mean (cu * 255 * ua + cl * la * (255 - ua)) / S rounded down.
// Where an alpha is 0 or 255 the mean is one of the two colours exactly, so the shortcuts must
// give what the arithmetic gives; only two transparent pixels have no mean and keep the lower.
TEST(OverStraight, EveryAlphaPairMatchesExactOver) {
  // Distinct bytes per channel, so a channel read from the wrong side or place shows.
  const uint8_t colours[][2] = {{255, 0}, {0, 255}, {201, 17}, {90, 90}};
  for (int ua = 0; ua <= 255; ++ua) {
    for (int la = 0; la <= 255; ++la) {
      const int64_t scaled = 255 * (ua + la) - ua * la;
      for (const auto& c : colours) {
        const Pixel8 up{static_cast<uint8_t>(ua), c[0], static_cast<uint8_t>(c[0] / 2), 3};
        const Pixel8 lo{static_cast<uint8_t>(la), c[1], static_cast<uint8_t>(c[1] / 3), 250};
        Pixel8 want = lo;
        if (scaled > 0) {
          auto mean = [&](uint8_t u, uint8_t l) {
            const int64_t num = int64_t{u} * 255 * ua + int64_t{l} * la * (255 - ua);
            return static_cast<uint8_t>(num / scaled);
          };
          want = Pixel8{static_cast<uint8_t>((scaled + 254) / 255), mean(up.red, lo.red),
                        mean(up.green, lo.green), mean(up.blue, lo.blue)};
        }
        const Pixel8 got = OverStraight(up, lo);
        ASSERT_EQ(got, want) << "ua " << ua << " la " << la;
      }
    }
  }
}
