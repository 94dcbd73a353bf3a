// CmdParamChanged and CmdRefreshControls: the greying of Resize Layer handed to the host.
#pragma once

#include "host/records.h"

namespace vizorel {

// Never fails the command: a suite that cannot be had is reported in the message.
void RefreshControls(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params) noexcept;

}  // namespace vizorel
