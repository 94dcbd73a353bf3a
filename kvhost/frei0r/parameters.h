// The filter's frei0r parameters: which control of the effect each one drives, its frei0r name,
// type and explanation, and how its frei0r value becomes the control's value. Ranges, defaults
// and choices come from the controls the effect registers; the names and their order are this
// filter's own contract with projects and scripts, fixed here by control id. Knows nothing of
// frames or of the frei0r calls themselves.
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

// Which half of a point control a parameter is (hosts cannot set a frei0r position, so a point
// is two doubles).
enum class Axis { None, X, Y };

// A number control's registered range, in its own units.
struct SliderRange {
  double validMin = 0;
  double sliderMax = 0;
  double validMax = 0;
};

struct Parameter {
  std::string name;         // frei0r name: lower case, words joined by '-'
  int type = 0;             // ParamTypeDouble or ParamTypeString
  std::string explanation;  // one line: the range or the choices, and the default
  std::string control;      // the control's registered name, as the engine's Set takes it
  int32_t kind = 0;         // the control's kind (kv::KindFixedSlider, KindPoint, KindPopup)
  Axis axis = Axis::None;
  SliderRange range;                 // sliders
  std::vector<std::string> choices;  // popups: the entries people choose, dividers left out
  double defaultUnit = 0;            // doubles: the control's default in [0, 1]
  std::string defaultChoice;         // strings: the default entry
};

// Every parameter of the filter, in frei0r index order; empty with a line in *error when the
// effect lacks a control the table names.
std::vector<Parameter> BuildParameters(const ControlRegistry& controls, std::string* error);

// A number in [0, 1] onto a slider's range: up to the slider's end the lower half of [0, 1]
// runs straight from 0 (values below the valid minimum take the minimum), the upper half on to
// the valid maximum; a slider that spans the whole valid range is one straight line from 0.
// Rounded to the nearest 1/65536 and kept inside the valid range. `unit` must be a number.
kv::Fixed16 SliderFromUnit(const SliderRange& range, double unit);
// The inverse, for a value inside the valid range.
double UnitFromSlider(const SliderRange& range, kv::Fixed16 value);

// A point's coordinate for a fraction of the layer's side, rounded to the nearest 1/65536 pixel.
kv::Fixed16 PointFromUnit(double unit, int32_t side);

// The choice `text` names, spelled as --set spells it (SpellingKey: "soft-light", "Soft Light"
// and "SOFTLIGHT" are one choice). None when it names none.
std::optional<std::string> MatchChoice(const Parameter& parameter, std::string_view text);

// The shortest decimal text that reads back as exactly this double (for explanations).
std::string ShortestText(double value);

}  // namespace kvhost::frei0r
