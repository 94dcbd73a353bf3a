// RGBA rows to the effect's pixels and back: the byte order, padded rows, and premultiplied
// alpha that survives the way in and out unchanged.
#include "kvhost/engine/rgba_rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvhost::engine {
namespace {

TEST(RgbaRows, PaddedRowsTurnIntoArgbAndBack) {
  PixelPass pool(1);
  const int32_t w = 5, h = 3;
  const size_t stride = 4 * w + 12;
  std::vector<uint8_t> rgba(stride * h, 0xEE);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = rgba.data() + y * stride + 4 * x;
      p[0] = uint8_t(10 * x), p[1] = uint8_t(20 * y), p[2] = uint8_t(x + y),
      p[3] = uint8_t(200 + x);
    }
  Frame f(w, h);
  RgbaRowsToFrame(rgba.data(), stride, f, pool);
  EXPECT_EQ(f.At(3, 2).alpha, 203);
  EXPECT_EQ(f.At(3, 2).red, 30);
  EXPECT_EQ(f.At(3, 2).green, 40);
  EXPECT_EQ(f.At(3, 2).blue, 5);
  std::vector<uint8_t> back(stride * h, 0xEE);
  FrameToRgbaRows(f, back.data(), stride, pool);
  EXPECT_EQ(back, rgba);  // the padding untouched too
}

TEST(RgbaRows, PremultipliedColourComesBackExactlyForEveryAlpha) {
  // Every valid premultiplied pixel (colour at most alpha), through straight and back.
  PixelPass pool(1);
  std::vector<uint8_t> rgba;
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c <= a; ++c)
      rgba.insert(rgba.end(), {uint8_t(c), uint8_t(a - c), 0, uint8_t(a)});
  const int32_t w = int32_t(rgba.size() / 4);
  Frame f(w, 1);
  RgbaRowsToFrame(rgba.data(), rgba.size(), f, pool, Alpha::Premultiplied);
  std::vector<uint8_t> back(rgba.size());
  FrameToRgbaRows(f, back.data(), back.size(), pool, Alpha::Premultiplied);
  EXPECT_EQ(back, rgba);
  // Half-covered full red is straight full red.
  const int32_t i = 128 * 129 / 2 + 128;  // a = 128, c = 128
  EXPECT_EQ(f.At(i, 0).red, 255);
  EXPECT_EQ(f.At(i, 0).alpha, 128);
}

}  // namespace
}  // namespace kvhost::engine
