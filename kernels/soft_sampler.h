// The soft sampler: a cubic B-spline over the 4 x 4 pixels around a position, read straight
// from the image's memory. Pure functions of their arguments and the pixels they read.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// Stands for a pixel that does not exist.
constexpr kv::Pixel8 SoftGreyDefault{0, 127, 127, 127};

// Null when (x, y) lies outside the image or the image has no pixel memory.
const kv::Pixel8* PixelAddress(int32_t x, int32_t y, const kv::ImageBuffer* image) noexcept;
kv::Pixel8 PixelOrGrey(int32_t x, int32_t y, const kv::ImageBuffer* image) noexcept;

kv::Pixel8 SoftRowSum(kv::Pixel8 p0, kv::Pixel8 p1, kv::Pixel8 p2, kv::Pixel8 p3, double w0,
                      double w1, double w2, double w3) noexcept;
kv::Pixel8 SoftColumnSum(kv::Pixel8 r0, kv::Pixel8 r1, kv::Pixel8 r2, kv::Pixel8 r3,
                         double t) noexcept;

// Four zero bytes for a null image; the grey default where no cell of 32-bit pixel indices
// holds the position (NaN, infinities, |coordinate| beyond about 2^31).
kv::Pixel8 SampleSoft(double x, double y, const kv::ImageBuffer* image) noexcept;
// SampleSoft without its interior shortcut: all sixteen pixels through PixelOrGrey and the
// scalar sums, everywhere. Gives the same bytes; the shortcut is held to it.
kv::Pixel8 SampleSoftGeneral(double x, double y, const kv::ImageBuffer* image) noexcept;

// The vector code of the interior: the widest the processor and system allow (AVX2 or SSE2),
// or SSE2 alone. Both give SampleSoft's bytes; the tests hold each to the scalar sums.
enum class SoftPath { Widest, Sse2 };
kv::Pixel8 SampleSoftOnPath(double x, double y, const kv::ImageBuffer* image,
                            SoftPath path) noexcept;

}  // namespace vizorel
