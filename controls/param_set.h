// CmdDefineParams: the effect's controls registered with the host, in position order.
#pragma once

#include "host/records.h"

namespace vizorel {

// Returns ErrNone, or the first non-zero AddParam result, which ends the registration.
int32_t DefineParams(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                     kv::ImageBuffer* output) noexcept;

}  // namespace vizorel
