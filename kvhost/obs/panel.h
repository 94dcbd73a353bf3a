// The filter's properties as OBS shows them, learned from the controls the effect registers:
// one property per control (the point as X and Y on the source), each with an OBS settings key,
// its range in the control's own units, its unit, and how a setting becomes the value text the
// engine's Session::Set takes, spelled as `kvhost render --set` spells it. Knows nothing of
// frames, pointers or the OBS calls themselves, so the tests reach it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/core/controls.h"

namespace kvhost::obs {

enum class FieldKind { Choice, Number, Point, Checkbox };

struct Field {
  std::string control;  // the registered name, as Session::Set takes it
  std::string key;      // OBS settings key: the shown name in lower case, words joined by '_'
  std::string text;     // the name shown (the registration's, before any translation)
  FieldKind kind = FieldKind::Number;
  std::vector<std::string> choices;  // the entries people choose, dividers left out
  std::string defaultChoice;
  double min = 0;  // numbers: the valid range and the default, in the control's units
  double max = 0;
  double defaultValue = 0;
  double sliderMax = 0;      // where the effect's own slider stops
  double pointDefaultX = 0;  // points: the default as per cent of the source
  double pointDefaultY = 0;
  bool defaultOn = false;
  std::string unit;  // " %", " px" or empty
};

// Every control the effect registers, in its order; empty with a line in *error when it has
// none OBS can show.
std::vector<Field> DescribeFields(const ControlRegistry& controls, std::string* error);

// "Blending Mode" -> "blending_mode".
std::string SettingsKey(const std::string& shownName);

// A number to the nearest 1/65536 the effect keeps, and a point in source pixels likewise.
Value NumberValue(double value);
Value PointValue(double x, double y);

// The field of a control by its registered name (case as registered); null when there is none.
const Field* FindField(const std::vector<Field>& fields, const std::string& control);

// How far the lens reaches from its centre along each axis, in source pixels, for the values of
// Size, Feather, Magnification and Link as the panel holds them: the radius (a square's half
// side), grown by the magnification when Link ties it, plus the feather's outward widening.
// None when the effect has no such controls.
struct LensValues {
  double size = 0;
  double feather = 0;
  double magnification = 100;
  int32_t link = 1;  // 1-based entry of Link: 1 none, 2 size, 3 size and feather
};
double LensReach(const LensValues& values);
// The entry number (1-based, dividers counted) of a choice of a registered popup.
std::optional<int32_t> ChoiceNumber(const ControlRegistry& controls, const std::string& control,
                                    const std::string& choice);

}  // namespace kvhost::obs
