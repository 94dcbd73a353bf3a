// Placeholder until this unit is written.
#include "entry/handlers.h"

namespace vizorel {

int32_t DefineParams(kv::HostInput*, kv::HostOutput*, kv::ParamRecord**, kv::ImageBuffer*) noexcept { return kv::ErrNone; }

}  // namespace vizorel
