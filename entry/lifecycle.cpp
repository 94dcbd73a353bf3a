// Placeholder until this unit is written.
#include "entry/handlers.h"

namespace vizorel {

int32_t StartupEffect(kv::HostInput*, kv::HostOutput*, kv::ParamRecord**, kv::ImageBuffer*) noexcept { return kv::ErrNone; }
int32_t ShutdownEffect(kv::HostInput*, kv::HostOutput*) noexcept { return kv::ErrNone; }
int32_t ShowAbout(kv::HostInput*, kv::HostOutput*) noexcept { return kv::ErrNone; }

}  // namespace vizorel
