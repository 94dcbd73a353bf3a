// Placeholder until the kernels are written.
#include "kernels/lens_kernels.h"

namespace vizorel {

double Smoothstep01(double t) noexcept { return t; }
int32_t LensCircleAlone(void*, int32_t, int32_t, kv::Pixel8*, kv::Pixel8*) noexcept { return 0; }
int32_t LensSquareAlone(void*, int32_t, int32_t, kv::Pixel8*, kv::Pixel8*) noexcept { return 0; }
int32_t LensCircleOver(void*, int32_t, int32_t, kv::Pixel8*, kv::Pixel8*) noexcept { return 0; }
int32_t LensSquareOver(void*, int32_t, int32_t, kv::Pixel8*, kv::Pixel8*) noexcept { return 0; }

}  // namespace vizorel
