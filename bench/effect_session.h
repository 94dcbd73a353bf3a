// One instance of the real built effect in a kvhost Host, set to one case of the workload, ready
// to render frames. What both benchmark programs time when they say "CmdRender".
#pragma once

#include <memory>
#include <string>

#include "bench/frames.h"
#include "kvhost/core/host.h"

namespace bench {

class EffectSession {
 public:
  // threads: ForEachPixel's pool (0: all cores). Throws std::runtime_error with one line when
  // the library does not load or a control does not take its value.
  EffectSession(const std::string& pluginPath, int32_t threads, const Size& size,
                const char* scaling, const char* blending);
  ~EffectSession();
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;

  // CmdPrepareFrame and CmdRender of `input` into the session's output frame; the effect's result.
  int32_t Render(const Frame& input);
  const Frame& Output() const { return *output_; }
  kvhost::Host& Host() { return host_; }

 private:
  kvhost::Host host_;
  std::unique_ptr<Frame> output_;
};

// Where the build put the effect (set by the build); the first argument --plugin PATH overrides.
std::string DefaultPluginPath();

}  // namespace bench
