// The validator's input layers.
#include "kvhost/validate/layers.h"

#include <climits>

namespace kvhost::validate {

// Draws the size, padding and content seed of a layer and paints pixels from that seed.
// FillContent runs a generator of its own, so a picture depends only on seed and size, not on the
// case's other draws. It writes pixels only, which leaves the canaries in the row padding as they
// were.
void FillContent(GuardedImage& image, uint64_t seed) {
  Random r(seed);
  kv::ImageBuffer& b = image.Buffer();
  const int32_t style = r.Below(4);
  for (int32_t y = 0; y < b.height; ++y) {
    auto* row = reinterpret_cast<kv::Pixel8*>(b.data + int64_t{b.rowBytes} * y);
    for (int32_t x = 0; x < b.width; ++x) {
      const uint64_t n = r.Next();
      kv::Pixel8 p{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
      if (style == 1) p.alpha = 255;
      if (style == 2) p = kv::Pixel8{200, 10, 120, 250};
      // Clears alpha along diagonals, a third of the pixels: (0,0), (2,1) and (3,0) among them.
      if (style == 3 && (x + y) % 3 == 0) p.alpha = 0;
      row[x] = p;
    }
  }
}

Layer RandomLayer(Random& r) {
  Layer l;
  const int32_t roll = r.Below(100);
  if (roll < 70) {
    l.width = r.Between(1, 48);
    l.height = r.Between(1, 40);
  } else if (roll < 78) {
    l.width = l.height = 1;
  } else if (roll < 86) {  // long strips stay cheap
    const int32_t n = r.Chance(50) ? kv::MaxLayerSide : r.Between(20000, kv::MaxLayerSide);
    if (r.Chance(50)) {
      l.width = n;
      l.height = r.Between(1, 2);
    } else {
      l.width = r.Between(1, 2);
      l.height = n;
    }
  } else {  // only the dimensions, for PrepareFrame
    const int32_t sizes[] = {
        kv::MaxLayerSide, kv::MaxLayerSide + 1, kv::MaxLayerSide - 1, 40000, 100, 1, INT32_MAX / 4};
    l.width = r.Pick(sizes);
    l.height = r.Pick(sizes);
    // Tells the caller that there are no pixels behind these sizes, which could be far too large
    // to allocate.
    l.backed = false;
  }
  // Multiples of 4, from 4 to 64 bytes, as GuardedImage::Allocate refuses other padding.
  l.pad = r.Chance(70) ? 0 : 4 * r.Between(1, 16);
  l.contentSeed = r.Next();
  return l;
}

}  // namespace kvhost::validate
