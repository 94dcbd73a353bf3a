// Placeholder until this unit is written.
#include "entry/handlers.h"

namespace vizorel {

void RefreshControls(kv::HostInput*, kv::HostOutput*, kv::ParamRecord**) noexcept {}

}  // namespace vizorel
