// The commands of the effect's life: start-up opens the string table and allocates the
// GlobalBlock, shut-down closes and frees them, About shows the version. Each returns a host
// result code and never throws.
#pragma once

#include "host/records.h"

namespace vizorel {

int32_t StartupEffect(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                      kv::ImageBuffer* output) noexcept;
int32_t ShutdownEffect(kv::HostInput* in, kv::HostOutput* out) noexcept;
int32_t ShowAbout(kv::HostInput* in, kv::HostOutput* out) noexcept;

}  // namespace vizorel
