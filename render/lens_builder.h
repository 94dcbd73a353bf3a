// Turns one frame's control values into the lens record the kernels read, and the host's
// downsample ratios as the effect uses them.
#pragma once

#include "host/records.h"
#include "kernels/lens_record.h"

namespace vizorel {

double DownsampleRatioX(const kv::HostInput& in) noexcept;
double DownsampleRatioY(const kv::HostInput& in) noexcept;
void BuildLensRecord(const kv::HostInput& in, kv::ParamRecord* const* params,
                     LensRecord* lens) noexcept;

}  // namespace vizorel
