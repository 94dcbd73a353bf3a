// A kvhost preset (kvhost track's, or any with keys) as the filter's properties in an MLT
// project: every control the preset sets, as MLT keyframe strings of the filter's [0, 1]
// numbers and choices, every other control at the value kvhost render gives it, so that melt
// renders the project's clip as `kvhost render --preset` renders it, frame for frame. And that
// filter put on a clip of a project Shotcut or Kdenlive saved, the way each editor keeps its
// filters. Knows nothing of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/core/controls.h"
#include "kvhost/engine/animation.h"
#include "kvhost/frei0r/parameters.h"

namespace kvhost::frei0r {

struct FilterProperty {
  std::string name;   // the filter's parameter
  std::string value;  // a value, or MLT keys "20=0.25;21=0.2503"
};

// The filter's properties for `animation` on frames of width x height. A keyed number gets a
// key on every frame from its first key to its last (kvhost's eases are not MLT's, and MLT
// holds the first and last keys beyond them as kvhost does); a keyed choice gets MLT's held
// keys. Numbers are written with 17 significant digits, so the filter reads each back exactly.
// A value the filter cannot give exactly (finer than a number control's precision) is written
// as the nearest it can, with one line in *notes. Empty with a line in *error when a value does
// not read.
std::vector<FilterProperty> PropertiesForPreset(const std::vector<Parameter>& params,
                                                const ControlRegistry& controls,
                                                const engine::Animation& animation, int32_t width,
                                                int32_t height, std::vector<std::string>* notes,
                                                std::string* error);

// A project Shotcut or Kdenlive saved, with the filter on one clip: a new filter, or the one
// Vizorel filter the clip has, whose properties are replaced. `clip` picks the clip by its
// file's name or its producer id (empty: the project's only clip). The frame size is the
// project's profile. Written to `output` whole; `output` must not be the project.
struct ProjectEdit {
  std::string project;
  std::string clip;
  std::string output;
};
std::string PutFilterOnClip(const ProjectEdit& edit, const std::vector<Parameter>& params,
                            const ControlRegistry& controls, const engine::Animation& animation,
                            std::vector<std::string>* notes);

// The frame size a project's profile gives; false with a line in *error.
bool ProjectFrameSize(const std::string& project, int32_t* width, int32_t* height,
                      std::string* error);

}  // namespace kvhost::frei0r
