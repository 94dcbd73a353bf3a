// Pixels and small images for the tests: Pixel8 equality and gtest printing, so EXPECT_EQ on
// pixels (and on vectors of them) shows both values, and an image owned by a test with an
// ImageBuffer describing it as the host would.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "host/records.h"

namespace kv {

inline bool operator==(const Pixel8& a, const Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Found by gtest through the argument's namespace.
inline void PrintTo(const Pixel8& p, std::ostream* os) {
  *os << "(" << int{p.alpha} << ", " << int{p.red} << ", " << int{p.green} << ", " << int{p.blue}
      << ")";
}

}  // namespace kv

struct TestImage {
  std::vector<kv::Pixel8> pixels;
  kv::ImageBuffer buffer{};

  TestImage(int32_t width, int32_t height, kv::Pixel8 fill = {0, 0, 0, 0})
      : pixels(static_cast<size_t>(width) * height, fill) {
    buffer.data = reinterpret_cast<uint8_t*>(pixels.data());
    buffer.rowBytes = 4 * width;
    buffer.width = width;
    buffer.height = height;
  }
  // A copy describes its own pixels.
  TestImage(const TestImage& other) : pixels(other.pixels), buffer(other.buffer) { Point(); }
  TestImage& operator=(const TestImage& other) {
    pixels = other.pixels;
    buffer = other.buffer;
    Point();
    return *this;
  }
  kv::Pixel8& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * buffer.width + x]; }

 private:
  void Point() { buffer.data = reinterpret_cast<uint8_t*>(pixels.data()); }
};
