// The job of `kvhost render`: a still, a numbered sequence or a video in, frames out likewise,
// through the engine's job loop. Every check that can fail without rendering (paths, frames,
// folders) runs before the first frame, so a bad job writes nothing at all; frames written
// before a failure stay, and the failing frame leaves no file. Knows nothing of the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvhost/engine/session.h"

namespace kvhost::tool {

struct RenderPaths {
  std::string input;     // a still, a pattern such as shots/frame.%04d.png, or a video
  std::string output;    // likewise
  std::string frames;    // --frames text; empty: a sequence's frames on disk, a still's frame 0
  int32_t rateNum = 24;  // frame rate of a video made from stills or a sequence
  int32_t rateDen = 1;
  bool progress = true;  // a progress bar when stderr is a terminal
  // Told after each frame written: frames done, and in all (-1 while unknown). Returning false
  // ends the job there with "cancelled", as a failure would.
  std::function<bool(int64_t done, int64_t total)> frameDone;
};

// Checks the paths, then renders every frame in order through `session`, whose plug-in is
// started and whose setup is applied. Empty on success, else one line.
std::string RunRenderJob(const RenderPaths& paths, engine::Session& session);

}  // namespace kvhost::tool
