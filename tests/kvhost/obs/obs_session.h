// What the OBS tests share: an Xvfb screen of their own, libobs started on it headless (OpenGL
// on Mesa's software renderer), the built module and OBS's own image and capture sources
// loaded, one scene on the output, and the output's frames read back as the effect's pixels.
// libobs keeps one core per process, so the session is made once and kept by the test program.
#pragma once

#include <obs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvhost/engine/frame.h"
#include "tests/support/run_program.h"

namespace obs_test {

// The canvas (and the Xvfb screen): 640x480 for the tests; the benchmark asks for 1080p.
inline int32_t CanvasWidth = 640;
inline int32_t CanvasHeight = 480;

using kvhost::testing::ProgramRun;
using kvhost::testing::RunProgram;
std::string FindProgram(const std::string& name);

class Session {
 public:
  // Null with the reason in *why when this machine cannot run OBS headless.
  static Session* Get(std::string* why);

  const std::string& DisplayName() const { return display_; }
  // Puts `source` with `filter` (either may be null) alone in the scene on the output.
  void Show(obs_source_t* source);
  // The output frame `after` frames from now, as the effect's ARGB pixels (the canvas is BGRA).
  kvhost::engine::Frame Frame(int after = 3);
  // The output's frames with their times (seconds) for `seconds`.
  struct Timed {
    double seconds;
    kvhost::engine::Frame frame;
  };
  std::vector<Timed> Frames(double seconds);
  using FrameCallback = void (*)(void*, video_data*);
  static FrameCallback OnFrameCallback() { return OnFrame; }

 private:
  Session() = default;
  std::string Start();
  static void OnFrame(void* param, video_data* frame);

  std::string display_;
  obs_scene_t* scene_ = nullptr;
};

// A filter of the built module on `source`, with the settings given as obs_data JSON.
obs_source_t* AddLoupe(obs_source_t* source, const std::string& settingsJson);

// OBS's log as the tests' process wrote it (each line also goes to standard output): how many
// lines there are, and the lines from the index `from` on.
size_t LogLength();
std::vector<std::string> LogFrom(size_t from);

// Where two frames first differ and how many pixels do; empty when they are the same.
std::string PixelDifference(const kvhost::engine::Frame& want, const kvhost::engine::Frame& got);

}  // namespace obs_test
