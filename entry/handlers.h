// The command handlers FilterMain dispatches to, one per command it answers.
// Each returns a host result code and never throws.
#pragma once

#include "host/records.h"

namespace vizorel {

int32_t StartupEffect(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                      kv::ImageBuffer* output) noexcept;
int32_t ShutdownEffect(kv::HostInput* in, kv::HostOutput* out) noexcept;
int32_t ShowAbout(kv::HostInput* in, kv::HostOutput* out) noexcept;
int32_t DefineParams(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                     kv::ImageBuffer* output) noexcept;
int32_t PrepareFrame(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                     kv::ImageBuffer* output) noexcept;
int32_t RenderLens(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                   kv::ImageBuffer* output) noexcept;
void RefreshControls(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params) noexcept;

}  // namespace vizorel
