// The filter's frei0r parameters: which control of the effect each one drives, its frei0r name,
// type and explanation, and how its frei0r value becomes the control's value. Ranges, defaults,
// precision and choices come from the controls the effect registers; the names, their order and
// their units are this filter's own contract with projects and scripts, fixed here by the
// controls' registered ids (which a host stores with its projects, so they never change).
// Knows nothing of frames or of the frei0r calls themselves.
//
// How a number becomes a control value, for every host alike:
//   1. it is clamped to [0, 1];
//   2. a length (Size, Feather) is that share of the frame's width and a point's half that
//      share of the frame's width or height, to the nearest 1/65536 pixel, so a preview at any
//      scale frames what the full render frames; any other number runs over the control's
//      range in two pieces (below) and is taken to the control's registered precision (a
//      tenth of its unit), so that a value saved with 6 significant digits (Shotcut keeps no
//      more) comes back to the tenth it was;
//   3. the result is kept inside the control's valid range.
// Numbers the editors' pages set have at most 6 significant digits, so what they save is what
// their preview used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records.h"
#include "kvhost/core/controls.h"

namespace kvhost::frei0r {

// frei0r's parameter types, as the header numbers them (F0R_PARAM_DOUBLE, F0R_PARAM_STRING);
// repeated here so that this file needs no frei0r header.
constexpr int ParamTypeDouble = 1;
constexpr int ParamTypeString = 4;

// A length's default share is the effect's default length on a frame this wide: Size's 100 px
// is 0.05, 96 px on a 1920-wide frame; a round share survives any saving.
constexpr int32_t LengthDefaultWidth = 2000;

enum class Mapping {
  Choice,       // text: one of a popup's entries
  PointShare,   // a point's half: a share of the frame's width (X) or height (Y)
  LengthShare,  // a length: a share of the frame's width
  Slider,       // [0, 1] over the control's range in two pieces, to its precision
  PresetPath,   // text: a kvhost preset whose keys drive the controls it names
  PresetRate,   // text: the frame rate the preset's frame numbers count in
};

// Which half of a point control a parameter is (hosts cannot set a frei0r position, so a point
// is two doubles).
enum class Axis { None, X, Y };

// A number control's registered range, in its own units.
struct SliderRange {
  double validMin = 0;
  double sliderMax = 0;
  double validMax = 0;
  double step = 0;  // the registered precision as a step (0.1 for one decimal); 0: none
};

struct Parameter {
  std::string name;  // frei0r name: lower case, words joined by '-'
  int type = 0;      // ParamTypeDouble or ParamTypeString
  Mapping mapping = Mapping::Slider;
  std::string explanation;  // one line in user units: the range or the choices, the default
  std::string control;      // the control's registered name, as the engine's Set takes it
  int32_t kind = 0;         // the control's kind (kv::KindFixedSlider, KindPoint, KindPopup)
  Axis axis = Axis::None;
  std::string unit;                  // numbers: "%", "px" (the control's own unit)
  SliderRange range;                 // numbers but points
  std::vector<std::string> choices;  // popups: the entries people choose, dividers left out
  double defaultUnit = 0;            // doubles: the default in [0, 1]
  std::string defaultText;           // strings: the default entry (or text)
  // A parameter kept for projects saved before lengths were shares: the index of the one that
  // took its place (-1 for every current parameter). Of the two, the one the host set governs;
  // see Governing in instance.cpp.
  int supersededBy = -1;
};

// Every parameter of the filter, in frei0r index order; empty with a line in *error when the
// effect lacks a control the table names.
std::vector<Parameter> BuildParameters(const ControlRegistry& controls, std::string* error);

// A number control's value for `unit` on a frame of width x height (steps 1 to 3 above);
// `unit` must not be NaN. *clamped, when given, says whether step 1 or 3 moved it.
kv::Fixed16 ValueFromUnit(const Parameter& p, double unit, int32_t width, int32_t height,
                          bool* clamped = nullptr);
// The number that gives `value` on such a frame: ValueFromUnit(UnitFromValue(v)) == v for a
// length or point inside the valid range, and for any other number on its precision.
double UnitFromValue(const Parameter& p, kv::Fixed16 value, int32_t width, int32_t height);

// The choice `text` names: letters and digits compared without regard to case, everything else
// ignored ("soft-light", "Soft Light" and "SOFTLIGHT" are one choice). None when it names none.
std::optional<std::string> MatchChoice(const Parameter& parameter, std::string_view text);

// The shortest decimal text that reads back as exactly this double (for explanations).
std::string ShortestText(double value);

}  // namespace kvhost::frei0r
