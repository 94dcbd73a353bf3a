// Sets up a kvhost Host with the real effect for a benchmark case and fails loudly if any step
// is refused; the render itself is the host's ordinary frame flow.
#include "bench/effect_session.h"

#include <stdexcept>

namespace bench {

std::string DefaultPluginPath() { return VIZOREL_PLUGIN_PATH; }

EffectSession::EffectSession(const std::string& pluginPath, int32_t threads, const Size& size,
                             const char* scaling, const char* blending)
    : host_(threads), output_(std::make_unique<Frame>(size.width, size.height)) {
  if (std::string error = host_.Load(pluginPath); !error.empty()) throw std::runtime_error(error);
  if (host_.Startup() != kv::ErrNone) throw std::runtime_error("CmdStartup failed");
  if (host_.DefineParams() != kv::ErrNone) throw std::runtime_error("CmdDefineParams failed");
  for (const auto& [name, value] : LensControls(size, scaling, blending)) {
    if (std::string error = host_.SetControl(name, value); !error.empty())
      throw std::runtime_error(name + ": " + error);
  }
}

EffectSession::~EffectSession() { host_.Shutdown(); }

int32_t EffectSession::Render(const Frame& input) {
  kvhost::FrameLayout layout;
  if (int32_t r = host_.PrepareFrame(input.buffer, &layout); r != kv::ErrNone) return r;
  if (layout.width != output_->buffer.width || layout.height != output_->buffer.height)
    output_ = std::make_unique<Frame>(layout.width, layout.height);
  return host_.Render(input.buffer, output_->buffer);
}

}  // namespace bench
