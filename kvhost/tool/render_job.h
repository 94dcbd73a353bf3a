// The frame flow of `kvhost render`: per frame the controls' values for that frame, the reduced
// input when downsampling, CmdPrepareFrame, an output of the size it stated, CmdRender; and the
// job around it that reads a still, a numbered sequence or a video and writes frames likewise.
// Knows nothing of the command line; never leaves a partial file, never starts the plug-in.
#pragma once

#include <cstdint>
#include <string>

#include "kvhost/core/host.h"
#include "kvhost/tool/animation.h"
#include "kvhost/tool/downsample.h"
#include "kvhost/tool/image_io.h"

namespace kvhost::tool {

// Renders single frames through a Host whose plug-in is started and whose controls are defined.
//
// Points are given in full-resolution pixels of the layer. A point control the user did not set
// takes its default as per cent of the layer (the plug-in's 50,50 is the middle), as a host
// places point defaults. Under --downsample the effect scales its lengths by the ratio itself
// but takes points in rendered pixels, so every point is divided by the factor of its axis here
// (rounded to the nearest 1/65536 pixel) before the command, the way a host hands them over.
class FrameRenderer {
 public:
  FrameRenderer(Host& host, const Animation& animation, Downsample downsample);

  // Tries every key's value on the plug-in's controls (ranges, choices, syntax), so a bad value
  // stops the job before any frame. Empty or one line.
  std::string CheckValues();

  // `input` at full resolution; `output` receives the frame at the size CmdPrepareFrame stated
  // (at the reduced resolution when downsampling). Empty or one line naming the frame.
  std::string Render(Image& input, int64_t frame, Image& output);

 private:
  std::string ApplyValues(int64_t frame, int32_t fullWidth, int32_t fullHeight);

  Host& host_;
  const Animation& animation_;
  Downsample downsample_;
};

struct RenderPaths {
  std::string input;     // a still, a pattern such as shots/frame.%04d.png, or a video
  std::string output;    // likewise
  std::string frames;    // --frames text; empty: a sequence's frames on disk, a still's frame 0
  int32_t rateNum = 24;  // frame rate of a video made from stills or a sequence
  int32_t rateDen = 1;
  bool progress = true;  // a progress bar when stderr is a terminal
};

// Checks the paths, then renders every frame in order. Frames written before a failure stay;
// the failing frame leaves no file. Empty on success, else one line.
std::string RunRenderJob(const RenderPaths& paths, FrameRenderer& renderer);

}  // namespace kvhost::tool
