// --downsample parsing and the box reduction: sizes, averaging, and alpha weighting.
#include "kvhost/engine/downsample.h"

#include <gtest/gtest.h>

namespace kvhost::engine {
namespace {

TEST(Downsample, ParsesBothAxesAndEachAxis) {
  struct Case {
    const char* text;
    int32_t x, y;
    const char* canonical;
  } cases[] = {
      {"1", 1, 1, "1"},         {"1/2", 2, 2, "1/2"},     {"1/2x1/4", 2, 4, "1/2x1/4"},
      {"1x1/3", 1, 3, "1x1/3"}, {"1/64", 64, 64, "1/64"}, {"1/1", 1, 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Downsample d;
    ASSERT_EQ(ParseDownsample(c.text, d), "");
    EXPECT_EQ(d.factorX, c.x);
    EXPECT_EQ(d.factorY, c.y);
    EXPECT_EQ(DownsampleText(d), c.canonical);
  }
  for (const char* bad :
       {"", "2", "1/0", "1/65", "2/3", "1/2x", "x1/2", "1/2x1/2x1/2", "1/-2", "half"}) {
    SCOPED_TRACE(bad);
    Downsample d{5, 5};
    EXPECT_NE(ParseDownsample(bad, d).find("--downsample"), std::string::npos);
    EXPECT_EQ(d.factorX, 5);
  }
}

TEST(Downsample, ReducesByAlphaWeightedBlocks) {
  // 5x3 at 1/2: blocks 2x2, 2x2, 1x2 on the top row; 2x1, 2x1, 1x1 on the bottom.
  Frame full(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) full.At(x, y) = {255, static_cast<uint8_t>(x * 50), 0, 0};
  full.At(0, 0) = {0, 0, 255, 0};  // transparent: its green must not leak
  full.At(4, 2) = {51, 9, 9, 9};
  const Frame half = ReduceFrame(full, {2, 2});
  ASSERT_EQ(half.Width(), 3);
  ASSERT_EQ(half.Height(), 2);
  struct Case {
    int x, y;
    kv::Pixel8 want;
  } cases[] = {
      {0, 0, {191, 33, 0, 0}},   // alpha 765/4; red (0+50+50)/3 over the opaque three
      {1, 0, {255, 125, 0, 0}},  // (100+150+100+150)/4
      {2, 0, {255, 200, 0, 0}},  // edge block of two
      {0, 1, {255, 25, 0, 0}},   // bottom edge block of two: (0+50)/2
      {2, 1, {51, 9, 9, 9}},     // a single pixel passes through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const kv::Pixel8 p = half.At(c.x, c.y);
    EXPECT_EQ((std::vector<int>{p.alpha, p.red, p.green, p.blue}),
              (std::vector<int>{c.want.alpha, c.want.red, c.want.green, c.want.blue}));
  }
}

// The largest sums (64 x 64 blocks of white) stay exact, and a reduction shared over a pool's
// threads gives the bytes of the one-thread loop, edge blocks included.
TEST(Downsample, LargestBlocksAndThePoolGiveTheSameBytes) {
  Frame white(130, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 130; ++x) white.At(x, y) = {255, 255, 255, 255};
  const Frame big = ReduceFrame(white, {64, 64});
  ASSERT_EQ(big.Width(), 3);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(big.At(x, 0).red + big.At(x, 0).alpha, 510) << x;

  Frame full(1001, 703);
  uint32_t s = 99;
  for (int y = 0; y < full.Height(); ++y)
    for (int x = 0; x < full.Width(); ++x) {
      s = s * 1664525u + 1013904223u;
      full.At(x, y) = {static_cast<uint8_t>(s >> 24 & 3 ? s >> 24 : 0),
                       static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                       static_cast<uint8_t>(s)};
    }
  PixelPass pool(4);
  for (const Downsample d : {Downsample{2, 2}, Downsample{3, 5}, Downsample{1, 4}}) {
    SCOPED_TRACE(DownsampleText(d));
    EXPECT_TRUE(SamePixels(ReduceFrame(full, d, &pool), ReduceFrame(full, d)));
  }
}

}  // namespace
}  // namespace kvhost::engine
