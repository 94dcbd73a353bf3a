// The render path chosen by Blending Mode, and the host-composited transfer-mode path.
// Owns the Blending Mode -> host transfer-mode table; the lens geometry and kernels are not here.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// CmdRender: the lens drawn by the Blending Mode's path. The first failing host service ends it
// and its result is returned unchanged.
int32_t RenderLens(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                   kv::ImageBuffer* output) noexcept;

// The host transfer-mode number for a Blending Mode value: 0 for separators, for values above
// the list and for the values that never composite (3 and below).
int32_t HostTransferMode(int32_t blendingMode) noexcept;

// Composites the lens image the output holds over the input layer placed at the input's origin,
// through one temporary host buffer that is released on every path once it exists.
int32_t CompositeWithMode(const kv::HostInput* in, int32_t transferMode, uint8_t opacity,
                          const kv::ImageBuffer* input, kv::ImageBuffer* output) noexcept;

}  // namespace vizorel
