// CmdPrepareFrame: the output layer's size and the input's origin inside it; and the rounding
// helper it shares with tests.
#pragma once

#include "host/records.h"

namespace vizorel {

// Writes HostOutput's width, height and origin and nothing else; always ErrNone.
int32_t PrepareFrame(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                     kv::ImageBuffer* output) noexcept;

// The largest integer not above x, through a signed 32-bit truncation. Arguments at or beyond
// the ends of the 32-bit range give that end and NaN gives 0, so the truncation stays defined.
double FloorToDouble(double x) noexcept;

}  // namespace vizorel
