// The preview's PNG in strips, read back by OpenImageIO's PNG reader (libpng and zlib): every
// pixel as given, whatever the number of strips and wherever their edges fall, with the strip
// bytes of uncompressible noise and of long runs alike.
#include "kvhost/serve/png_strips.h"

#include <gtest/gtest.h>

#include "kvhost/serve/image_codec.h"

namespace kvhost::serve {
namespace {

engine::Frame Pattern(int32_t width, int32_t height, bool noise) {
  engine::Frame f(width, height);
  uint32_t s = 12345;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      s = s * 1664525u + 1013904223u;
      f.At(x, y) = noise ? kv::Pixel8{static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                                      static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)}
                         : kv::Pixel8{static_cast<uint8_t>(x < width / 2 ? 255 : 0),
                                      static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y),
                                      static_cast<uint8_t>(x ^ y)};
    }
  return f;
}

TEST(PngStrips, DecodesToThePixelsGiven) {
  struct Case {
    int32_t width, height, threads, level;
    bool noise;
  } cases[] = {
      {1, 1, 0, 1, false},     {7, 3, 4, 1, true},       {203, 117, 3, 1, false},
      {64, 1000, 16, 1, true}, {64, 1000, 64, 6, false}, {300, 47, 1, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " on " +
                 std::to_string(c.threads) + " threads at level " + std::to_string(c.level));
    const engine::Frame frame = Pattern(c.width, c.height, c.noise);
    std::vector<unsigned char> png;
    ASSERT_EQ(EncodePngInStrips(frame, png, c.level, c.threads), "");
    media::Image back;
    ASSERT_EQ(DecodeImage(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                          {}, back),
              "");
    EXPECT_TRUE(engine::SamePixels(frame, back));
  }
  std::vector<unsigned char> png;
  EXPECT_NE(EncodePngInStrips(engine::Frame(), png), "");
}

}  // namespace
}  // namespace kvhost::serve
