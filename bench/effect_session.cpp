// Sets up an engine Session with the real effect for a benchmark case and fails loudly if any
// step is refused; the render itself is the engine's ordinary frame flow.
#include "bench/effect_session.h"

#include <stdexcept>

namespace bench {

std::string DefaultPluginPath() { return VIZOREL_PLUGIN_PATH; }

EffectSession::EffectSession(const std::string& pluginPath, int32_t threads, const Size& size,
                             const char* scaling, const char* blending)
    : session_(threads), output_(size.width, size.height) {
  if (std::string error = session_.Start(pluginPath); !error.empty())
    throw std::runtime_error(error);
  for (const auto& [name, value] : LensControls(size, scaling, blending)) {
    if (std::string error = session_.Set(name, value); !error.empty())
      throw std::runtime_error(name + ": " + error);
  }
}

bool EffectSession::Render(const Frame& input) {
  error_ = session_.Render(input, 0, output_);
  return error_.empty();
}

}  // namespace bench
