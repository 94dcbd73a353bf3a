// numpy-shaped pictures (H x W x 3 or 4 samples of uint8, uint16, float32 or float64, in any
// strides, RGB(A) or BGR(A)) to and from the engine's 8-bit ARGB frames. Deeper samples round
// through kvhost/engine/sample_depth.h as image files do, and a rendered pixel the effect left
// equal to its 8-bit input takes the input's own samples back. Knows nothing of Python or of
// the controls; runs on the pool it is handed.
#pragma once

#include <cstdint>
#include <string>

#include "kvhost/core/pixel_services.h"
#include "kvhost/engine/frame.h"

namespace kvhost::python {

enum class SampleType { U8, U16, F32, F64 };

// A view of someone else's samples. Strides are in bytes and may be negative.
struct SampleArray {
  uint8_t* data = nullptr;
  SampleType type = SampleType::U8;
  int32_t height = 0;
  int32_t width = 0;
  int32_t channels = 0;  // 3 or 4
  int64_t rowStride = 0;
  int64_t pixelStride = 0;
  int64_t channelStride = 0;
  bool bgr = false;  // B, G, R(, A) rather than R, G, B(, A)
};

// The picture as the effect's layer: every sample rounded to 8 bits, 3 channels opaque.
void ArrayToFrame(const SampleArray& in, engine::Frame& frame, PixelPass& pool) noexcept;

// Where a rendered frame's samples come from besides its own bytes: the picture it was rendered
// from, the 8-bit layer made of it, and that layer's top-left in the rendered frame. A rendered
// pixel equal to the layer's there takes the picture's samples, so the picture and the output
// share sample type, channels and order; they are one array only when rendered in place, the
// layer keeping its size. A null source: every pixel is converted.
struct KeptSamples {
  const SampleArray* source = nullptr;
  const engine::Frame* given = nullptr;
  int32_t originX = 0;
  int32_t originY = 0;
};

// The rendered frame into `out` (the frame's size; 3 channels drop the alpha, colour straight).
void FrameToArray(const engine::Frame& rendered, const KeptSamples& kept, const SampleArray& out,
                  PixelPass& pool) noexcept;

}  // namespace kvhost::python
