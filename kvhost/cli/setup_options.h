// The options that make up a render's setup, shared by kvhost render and kvhost farm (which
// hands one setup to every task): the controls' values and keys, the frames, the downsample,
// the threads, the pixel order, the ease, a preset to start from and a frame rate; and how they
// become one Preset that the engine's Session applies whole. Also the video encoder's options,
// which both take for a video output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/engine/session.h"
#include "kvhost/media/video_encoding.h"

namespace CLI {
class App;
}

namespace kvhost::cli {

struct SetupOptions {
  std::vector<std::string> sets;
  std::string frames;
  std::string downsample;
  int32_t threads = 0;
  bool threadsGiven = false;
  std::string pixelOrder;
  std::string ease;
  std::string fps;
  std::string preset;
};

// --set, --frames, --downsample, --threads, --pixel-order, --ease, --fps and --preset, in that
// order; `o` must outlive the parse.
void AddSetupOptions(CLI::App& command, SetupOptions& o);

// --codec and --crf of a video output; `o` must outlive the parse. Checked by
// media::CheckEncodeOptions.
void AddEncodeOptions(CLI::App& command, media::EncodeOptions& o);

// The checks that need no plug-in (--threads in range), and the frame rate --fps names (24
// when not given). Empty or one line.
std::string CheckSetupOptions(const SetupOptions& o, int32_t& rateNum, int32_t& rateDen);

// The preset read, the options over it, checked and applied whole to `session` (started, its
// controls defined), its frames checked too. Empty or one line.
std::string ApplySetup(const SetupOptions& o, engine::Session& session, engine::Preset& preset);

}  // namespace kvhost::cli
