// Preset files: a whole render setup (the controls' values and keys, frames, downsample,
// threads, pixel order) as JSON, so a setup can be saved, shared and used again. Each field is one
// option of `kvhost render` and one setter of the Session (Session::Apply). Stored presets keep
// loading: the format only ever gains optional fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvhost/engine/animation.h"

namespace kvhost::engine {

// A whole render setup as kept in a preset file.
struct Preset {
  explicit Preset(KindLookup lookup) : animation(std::move(lookup)) {}
  Animation animation;
  std::string frames;      // --frames text; empty when not given
  std::string downsample;  // --downsample text ("1/2", "1/2x1/4"); empty when not given
  int32_t threads = 0;     // 0 when not given
  std::string pixelOrder;  // --pixel-order text ("raster", "any"); empty when not given
};

// JSON file:
// { "kvhostPreset": 1, "ease": "inout", "frames": "0-48", "downsample": "1/2", "threads": 4,
//   "pixelOrder": "raster",
//   "controls": [ {"name": "Shape", "value": "Square"},
//                 {"name": "Center", "keys": [ {"frame": 0, "value": "100,100", "ease": "in"},
//                                              {"frame": 48, "value": "800,400"} ]} ] }
// Values may be JSON strings or numbers. Every field but "kvhostPreset" is optional. Names are
// checked against `out`'s lookup; values are checked when a Session takes the preset.
std::string LoadPreset(const std::string& path, Preset& out);
// Written to a temporary name beside `path`, then renamed.
std::string SavePreset(const std::string& path, const Preset& preset);
// The same JSON as text: what SavePreset writes, and what LoadPreset reads from a file (the
// message then names no file).
std::string PresetText(const Preset& preset);
std::string ParsePreset(std::string_view text, Preset& out);

}  // namespace kvhost::engine
