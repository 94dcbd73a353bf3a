// The library's one exported function: routes each command to its handler.
// No logic lives here; a command nobody answers is "nothing to do".
#include "controls/control_refresh.h"
#include "controls/param_set.h"
#include "entry/export.h"
#include "entry/lifecycle.h"
#include "render/layer_resize.h"
#include "render/render_driver.h"

using namespace kv;

extern "C" VIZOREL_EXPORT int32_t FilterMain(int32_t command, HostInput* in, HostOutput* out,
                                             ParamRecord** params, ImageBuffer* output) {
  switch (static_cast<uint32_t>(command)) {
    case CmdAbout: return vizorel::ShowAbout(in, out);
    case CmdStartup: return vizorel::StartupEffect(in, out, params, output);
    case CmdShutdown: return vizorel::ShutdownEffect(in, out);
    case CmdDefineParams: return vizorel::DefineParams(in, out, params, output);
    case CmdPrepareFrame: return vizorel::PrepareFrame(in, out, params, output);
    case CmdRender: return vizorel::RenderLens(in, out, params, output);
    case CmdParamChanged:
    case CmdRefreshControls: vizorel::RefreshControls(in, out, params); return ErrNone;
    default: return ErrNone;
  }
}
