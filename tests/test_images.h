// Small images owned by a test, with an ImageBuffer describing them as the host would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/records.h"

// Gives a test an image whose vector owns the pixels while the buffer record points into that same
// memory, so a write through either is seen through both, with helpers to compare two pixels and
// to print one, alpha first.
struct TestImage {
  std::vector<kv::Pixel8> pixels;
  kv::ImageBuffer buffer{};

  TestImage(int32_t width, int32_t height, kv::Pixel8 fill = {0, 0, 0, 0})
      : pixels(static_cast<size_t>(width) * height, fill) {
    buffer.data = reinterpret_cast<uint8_t*>(pixels.data());
    // Rows are packed at 4 bytes a pixel: width 3 gives 12.
    buffer.rowBytes = 4 * width;
    buffer.width = width;
    buffer.height = height;
  }
  kv::Pixel8& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * buffer.width + x]; }
};

inline bool SamePixel(const kv::Pixel8& a, const kv::Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

inline std::string ShowPixel(const kv::Pixel8& p) {
  return "(" + std::to_string(p.alpha) + ", " + std::to_string(p.red) + ", " +
         std::to_string(p.green) + ", " + std::to_string(p.blue) + ")";
}
