// The one function an effect exports, through which every command arrives.
#pragma once

#include "records.h"

namespace kv {

// (command, in, out, params, output): one command (a Cmd* number; any other is answered ErrNone
// and does nothing). The host owns every record and keeps it valid for the call; the effect
// keeps no address of them past it, except the handle it stores in globalData. `params` is the
// parameter array: entry 0 the input layer, then the controls in the order they were registered
// (kvhost passes null until they are). `output` is the image CmdRender fills. Commands of one
// instance never overlap. The result is ErrNone or a host error number.
using FilterMainFn = int32_t (*)(int32_t command, HostInput* in, HostOutput* out,
                                 ParamRecord** params, ImageBuffer* output);

}  // namespace kv
