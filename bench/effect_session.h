// One instance of the real built effect in the kvhost engine, set to one case of the workload,
// ready to render frames. What both benchmark programs time when they say "CmdRender": the
// engine's own frame flow, as kvhost render and the preview run it.
#pragma once

#include <string>

#include "bench/frames.h"
#include "kvhost/engine/session.h"

namespace bench {

class EffectSession {
 public:
  // threads: ForEachPixel's pool (0: all cores). Throws std::runtime_error with one line when
  // the library does not load or a control does not take its value.
  EffectSession(const std::string& pluginPath, int32_t threads, const Size& size,
                const char* scaling, const char* blending);
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;

  // Frame 0 of `input` into the session's output frame, which is reused while its size holds.
  // False when the engine refused or the effect failed (the line is in Error()).
  bool Render(const Frame& input);
  const kvhost::engine::Frame& Output() const { return output_; }
  const std::string& Error() const { return error_; }
  kvhost::Host& Host() { return session_.host(); }

 private:
  kvhost::engine::Session session_;
  kvhost::engine::Frame output_;
  std::string error_;
};

// Where the build put the effect (set by the build); the first argument --plugin PATH overrides.
std::string DefaultPluginPath();

}  // namespace bench
