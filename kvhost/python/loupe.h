// One loupe of the Python module: an engine Session with the effect started in it, its setup
// (constant values, keys, a preset), the 8-bit frames it renders between, and the conversions
// of the caller's arrays on the session's own pool. Engine commands take turns with every
// other session in the process under the engine's lock (kvhost/engine/shared_pool.h); the
// conversions run outside that turn. Knows nothing of Python: the module's bindings hold
// the interpreter's lock apart from all of this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/engine/session.h"
#include "kvhost/python/sample_arrays.h"

namespace kvhost::python {

// A value from the caller: a number, a point or a state as a typed value, a choice's name as
// the text it is.
struct Setting {
  std::optional<Value> value;
  std::string text;  // when there is no value: as `kvhost render --set` spells it
};

struct KeyValue {
  int64_t frame = 0;
  Setting value;
  std::string ease;  // empty: the setup's default
};

class Loupe {
 public:
  // Starts the effect in a session of its own. Null with one line in *error when it cannot.
  static std::unique_ptr<Loupe> Create(const std::string& pluginPath, int32_t threads,
                                       std::string* error);
  ~Loupe();
  Loupe(const Loupe&) = delete;
  Loupe& operator=(const Loupe&) = delete;

  // ---- the setup; each returns empty or one line, and on refusal nothing changes.
  // One value on every frame, as `--set NAME=VALUE` gives it.
  std::string Set(const std::string& control, const Setting& value);
  // Keys on frames, in place of any value or keys the control had.
  std::string SetKeys(const std::string& control, const std::vector<KeyValue>& keys);
  // The control back to what a render gives it by itself.
  void Unset(const std::string& control);
  // How keys ease to the next one unless they say ("linear", "in", "out", "inout", "hold").
  std::string SetDefaultEase(const std::string& ease);
  // A preset file's setup, whole, in place of this one (its threads too).
  std::string ApplyPreset(const std::string& path);
  std::string SavePreset(const std::string& path);
  void SetThreads(int32_t threads);  // 0: all cores
  int32_t Threads();
  // The `kvhost render` arguments that give this setup.
  std::vector<std::string> RenderArguments();

  // ---- a frame
  // Where a frame goes once the effect has stated its size: fills `out` with an array of
  // layout.width x layout.height of the input's type, channels and order, or returns why not.
  using MakeOutput = std::function<std::string(const FrameLayout& layout, SampleArray& out)>;
  // Frame `index` of `in` through the engine, then into the array `makeOutput` gives. Where the
  // effect left a pixel as it was given, the output gets `in`'s own samples there (at full
  // resolution only). `layout` gets the output's size and the input's place in it. Empty or
  // one line.
  std::string Render(const SampleArray& in, int64_t index, const MakeOutput& makeOutput,
                     FrameLayout& layout);

  // The engine alone on the frame last converted, `repeats` times, without the conversions:
  // the seconds each render took (for the benchmark).
  std::vector<double> TimeEngineAlone(int64_t index, int32_t repeats);

 private:
  Loupe() = default;

  std::mutex lock_;  // one frame or setup change at a time on this loupe
  std::unique_ptr<engine::Session> session_;
  engine::Frame input_;
  engine::Frame output_;
};

}  // namespace kvhost::python
