// The interior of the host's bilinear sample, for SampleAt's service entry, which makes its own
// checks first: a position whose 2 x 2 neighbourhood lies inside the layer, (fx, fy) its 16-bit
// fractions, not both 0. Nothing here tests a bound or a buffer.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace kvhost {

// Whether the AVX2 interior runs on this processor and system.
bool WideSamplingAvailable() noexcept;

int32_t InteriorSample(const uint8_t* top, const uint8_t* bottom, uint32_t fx, uint32_t fy,
                       kv::Pixel8* dest) noexcept;
[[gnu::target("avx2")]] int32_t InteriorSampleAvx2(const uint8_t* top, const uint8_t* bottom,
                                                   uint32_t fx, uint32_t fy,
                                                   kv::Pixel8* dest) noexcept;

}  // namespace kvhost
