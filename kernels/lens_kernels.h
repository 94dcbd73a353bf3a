// The four per-pixel lens functions ForEachPixel runs: circle or square, alone or over.
// Pure functions of the lens record and the pixel position; the only shared state they touch
// is the scatter generator.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

double Smoothstep01(double t) noexcept;

int32_t LensCircleAlone(void* lens, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) noexcept;
int32_t LensSquareAlone(void* lens, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) noexcept;
int32_t LensCircleOver(void* lens, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) noexcept;
int32_t LensSquareOver(void* lens, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) noexcept;

}  // namespace vizorel
