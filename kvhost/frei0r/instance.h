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

// The program that loaded the filter, told by which library calls it: the hosts differ in the
// unit of the time they pass and in what they do to frames.
enum class HostKind { Other, Ffmpeg, FfmpegPaddingRows /* 5.1 */, Mlt, Gstreamer };
// From the path of the library a frei0r call came from (dladdr of its return address).
HostKind HostKindOfCaller(const std::string& libraryPath);

class Instance {
 public:
  // Null with a line in *error when the effect cannot be started or the size is not a frame.
  static std::unique_ptr<Instance> Create(uint32_t width, uint32_t height, HostKind host,
                                          std::string* error);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // frei0r's set and get, `value` pointing at a double or a char* by the parameter's type.
  // Numbers outside [0, 1] are clamped (one line the first time, per parameter). A value that
  // is not a number, or a text that names no choice, is refused: the parameter takes its
  // default (so that instances on different threads, each with its own history, render one
  // frame alike) and one line says so. An empty text leaves the parameter as it is.
  void SetParameter(int index, const void* value);
  void GetParameter(int index, void* value);

  // One frame; `in` and `out` may be the same buffer. `time` picks the frame of a preset's keys
  // (parameter keys) and recognises slices. Never throws. When the frame cannot be rendered
  // (the host calls on slices of a frame, the effect fails) the input is passed through
  // unchanged and one line says why on stderr.
  void Update(double time, const uint32_t* in, uint32_t* out) noexcept;

 private:
  Instance(uint32_t width, uint32_t height, HostKind host);
  std::string Render(double time, const uint32_t* in, uint32_t* out);
  std::string SendChangedValues();
  // The preset parameter keys names, read when it changes: whether the session follows one.
  bool TakePreset();
  int64_t FrameAt(double time) const;
  size_t Governing(size_t index) const;
  bool LooksLikeSlice(double time, const uint32_t* in, const uint32_t* out);
  void PassThrough(const uint32_t* in, uint32_t* out) const;
  // One line on stderr the first time `topic` comes up in this instance.
  void Warn(const std::string& topic, const std::string& line);

  const Catalog& catalog_;
  const int32_t width_;
  const int32_t height_;
  const HostKind host_;
  engine::Session session_;
  engine::Frame input_;
  engine::Frame output_;

  std::mutex valuesLock_;                // the host may set values from another thread
  std::vector<double> units_;            // doubles, in [0, 1]
  std::vector<std::string> texts_;       // strings: the choice matched, or the text given
  std::vector<bool> setByHost_;          // whether the host ever set the parameter
  std::vector<std::string> sent_;        // per control: the value text the session has
  std::vector<std::string> textBuffer_;  // what GetParameter hands out for strings

  std::string presetPath_;  // the preset the session's animation holds; empty: none
  std::shared_ptr<const engine::Animation> preset_;
  double presetRate_ = 25;

  std::mutex renderLock_;  // one frame at a time: the session, the frames and the slice marks
  std::atomic<bool> rendering_{false};
  std::atomic<bool> sliced_{false};
  const uint32_t* lastInput_ = nullptr;
  const uint32_t* lastOutput_ = nullptr;
  double lastTime_ = 0;
  std::mutex warnLock_;
  std::set<std::string> warned_;
};

}  // namespace kvhost::frei0r
