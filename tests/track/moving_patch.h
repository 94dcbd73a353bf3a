// Clips whose truth is known, for the tracker's tests and its benchmark: a textured square
// moving on a curve over a textured background, with one kind of trouble each (noise, a scale
// change, motion blur, occlusion, changing light), encoded by the real ffmpeg through kvhost's
// video writer. Knows nothing of the tracker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost::track::testing {

enum class Trouble {
  None,              // the patch alone
  Noise,             // grain on every frame
  Scale,             // the patch grows and shrinks by up to 20 %
  Blur,              // motion blur over a whole-frame shutter, on a faster path
  PartialOcclusion,  // a board covers part of the patch for 5 frames
  FullOcclusion,     // the patch passes behind a board
  BriefOcclusion,    // a board in front of the whole patch for 6 frames, then gone
  Light,             // the whole picture brightens and darkens
};

struct ClipRecipe {
  int32_t width = 320;
  int32_t height = 240;
  int32_t frames = 60;
  Trouble trouble = Trouble::None;
  uint32_t seed = 1;
  // ffmpeg output options; empty: lossless H.264.
  std::vector<std::string> codecArgs;
};

struct PatchTruth {
  double x = 0;  // the patch centre in pixel-index coordinates (pixel centres on integers)
  double y = 0;
  double scale = 1;
  double visible = 1;  // share of the patch not behind a board, 0 to 1
};

struct Clip {
  std::vector<PatchTruth> truth;  // one per frame
  int32_t patchSide = 0;          // at scale 1, in pixels
};

// Renders and encodes the clip into `path` (.mkv or .mp4). Empty on success, else one line.
std::string WriteMovingPatchClip(const std::string& path, const ClipRecipe& recipe, Clip& clip);

// The troubles by name ("clean", "noise", ...), for the benchmark's arguments and tables.
const char* TroubleName(Trouble trouble);

}  // namespace kvhost::track::testing
