// The input layers of the validator's cases: their size, row padding and pixels, from 1 x 1 to
// strips as long as the host's largest layer, and sizes only (no pixels) for CmdPrepareFrame.
#pragma once

#include <cstdint>

#include "kvhost/validate/guarded_image.h"
#include "kvhost/validate/random.h"

namespace kvhost::validate {

struct Layer {
  int32_t width = 16, height = 12, pad = 0;
  bool backed = true;  // false: dimensions only, for PrepareFrame
  uint64_t contentSeed = 1;
};

// Random pixels in one of four styles: any bytes, opaque, one colour, a third transparent.
void FillContent(GuardedImage& image, uint64_t seed);

Layer RandomLayer(Random& r);

}  // namespace kvhost::validate
