// What a render through this interface cannot go below, and the pieces that split a render's
// time per pixel: the floor's pixel functions, lens pixel counts, and a pass on plain threads.
// Timed by the comparison; nothing here is part of the effect or the host.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "host/services.h"
#include "kernels/lens_record.h"

namespace bench {

// The pass floor's pixel function: inside or outside the lens circle and nothing else; a lens
// pixel becomes opaque white, an outside pixel is left as it is.
int32_t FloorInsideOutside(void* lens, int32_t x, int32_t y, kv::Pixel8* in,
                           kv::Pixel8* out) noexcept;

// The sampling floor's: the same test, then one SampleAt through the host's table at the lens
// pixel's source position (16.16, as the kernels make it), written straight to the output.
int32_t FloorSampleOnly(void* lens, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) noexcept;

// Output pixels of a width x height frame that lie inside the lens of the circle or the square
// kernels (the ones that are sampled).
int64_t LensPixels(const vizorel::LensRecord& lens, int32_t width, int32_t height, bool circle);

// `fn` over every pixel of `out` on `threads` std::threads started for this call, claiming
// bands of rows from one shared counter: ForEachPixel's work without its pool. The caller's
// current host is current on them.
void PlainThreadPass(int32_t threads, void* user, kv::PixelFn fn, kv::ImageBuffer& out);

}  // namespace bench
