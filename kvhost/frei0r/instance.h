// One instance of the filter: an engine session with the effect started in it, the frame size
// the host constructed it with, the parameter values the host set, and the frames in the
// effect's pixel order. Per frame: the values that changed go to the session, the host's RGBA
// frame becomes the effect's ARGB layer, the session renders it, and the result goes back as
// RGBA. Frames are packed rows, top row first, straight alpha, as frei0r hosts hand them over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvhost/engine/session.h"
#include "kvhost/frei0r/catalog.h"

namespace kvhost::frei0r {

class Instance {
 public:
  // Null with a line in *error when the effect cannot be started or the size is not a frame.
  static std::unique_ptr<Instance> Create(uint32_t width, uint32_t height, std::string* error);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // frei0r's set and get, `value` pointing at a double or a char* by the parameter's type.
  // Numbers outside [0, 1] are clamped; a value that is not a number, or a text that names no
  // choice, is refused: the parameter keeps what it had, and one line says so on stderr. An
  // empty text leaves the choice as it is.
  void SetParameter(int index, const void* value);
  void GetParameter(int index, void* value);

  // One frame; `in` and `out` may be the same buffer. `time` is only used to recognise slices
  // (the effect does not animate by itself). Never throws. When the frame cannot be rendered
  // (the host calls on slices of a frame, the effect fails) the input is passed through
  // unchanged and one line says why on stderr.
  void Update(double time, const uint32_t* in, uint32_t* out) noexcept;

 private:
  Instance(uint32_t width, uint32_t height);
  std::string Render(const uint32_t* in, uint32_t* out);
  std::string SendChangedValues();
  bool LooksLikeSlice(double time, const uint32_t* in, const uint32_t* out);
  void PassThrough(const uint32_t* in, uint32_t* out) const;
  void Warn(const std::string& line);

  const Catalog& catalog_;
  const int32_t width_;
  const int32_t height_;
  engine::Session session_;
  engine::Frame input_;
  engine::Frame output_;

  std::mutex valuesLock_;                // the host may set values from another thread
  std::vector<double> units_;            // doubles, in [0, 1]
  std::vector<std::string> choices_;     // strings, as the host last gave them (matched)
  std::vector<std::string> sent_;        // per control: the value text the session has
  std::vector<std::string> textBuffer_;  // what GetParameter hands out for strings

  std::mutex renderLock_;
  std::atomic<bool> rendering_{false};
  std::atomic<bool> sliced_{false};
  const uint32_t* lastInput_ = nullptr;
  const uint32_t* lastOutput_ = nullptr;
  double lastTime_ = 0;
  std::mutex warnLock_;
  std::set<std::string> warned_;
};

}  // namespace kvhost::frei0r
