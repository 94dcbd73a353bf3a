// The frei0r parameter table and the mapping of frei0r's [0, 1] numbers onto the controls.
#include "kvhost/frei0r/parameters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "render/param_layout.h"

namespace kvhost::frei0r {
namespace {

// The filter's parameters in index order, by the effect's stable control ids. Resize Layer
// (vizorel::IdResizeLayer) is left out: a frei0r frame keeps the size its host created it with.
struct Entry {
  const char* name;
  int32_t controlId;
  Axis axis;
};
constexpr std::array<Entry, 10> Table{{
    {"shape", vizorel::IdShape, Axis::None},
    {"center-x", vizorel::IdCenter, Axis::X},
    {"center-y", vizorel::IdCenter, Axis::Y},  // right after X: the two go over together
    {"magnification", vizorel::IdMagnification, Axis::None},
    {"link", vizorel::IdLink, Axis::None},
    {"size", vizorel::IdSize, Axis::None},
    {"feather", vizorel::IdFeather, Axis::None},
    {"opacity", vizorel::IdOpacity, Axis::None},
    {"scaling", vizorel::IdScaling, Axis::None},
    {"blending-mode", vizorel::IdBlendingMode, Axis::None},
}};

double FromFixed(kv::Fixed16 raw) { return raw * kv::Fixed16ToDoubleFactor; }

kv::Fixed16 RoundToFixed(double value) {
  const double scaled = std::round(value * 65536.0);
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<kv::Fixed16>(scaled);
}

bool TwoPieces(const SliderRange& r) { return r.sliderMax > 0 && r.sliderMax < r.validMax; }

std::string JoinChoices(const std::vector<std::string>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += choices[i];
  }
  return out;
}

void DescribeSlider(Parameter& p, const Control& c) {
  const kv::FixedSliderValue& s = c.received.u.slider;
  p.defaultUnit = UnitFromSlider(p.range, s.defaultValue);
  const std::string floor = s.validMin > 0 ? " (at least " + FixedText(s.validMin) + ")" : "";
  std::string text = c.name + ": ";
  if (TwoPieces(p.range)) {
    text += "0 to 0.5 is 0 to " + FixedText(s.sliderMax) + floor + ", 0.5 to 1 is " +
            FixedText(s.sliderMax) + " to " + FixedText(s.validMax);
  } else {
    text += "0 to 1 is 0 to " + FixedText(s.validMax) + floor;
  }
  p.explanation =
      text + "; default " + ShortestText(p.defaultUnit) + " = " + FixedText(s.defaultValue);
}

void DescribePoint(Parameter& p, const Control& c) {
  const bool x = p.axis == Axis::X;
  const kv::Fixed16 def = x ? c.received.u.point.defaultX : c.received.u.point.defaultY;
  // The registered default is per cent of the layer.
  p.defaultUnit = FromFixed(def) / 100.0;
  p.explanation = c.name +
                  (x ? " across the frame: 0 is the left edge, 1 the right"
                     : " down the frame: 0 is the top edge, 1 the bottom") +
                  "; default " + ShortestText(p.defaultUnit);
}

void DescribePopup(Parameter& p, const Control& c) {
  for (const std::string& choice : c.choices) {
    if (!IsDivider(choice)) p.choices.push_back(choice);
  }
  const int32_t def = c.received.u.popup.defaultChoice;
  if (def >= 1 && def <= static_cast<int32_t>(c.choices.size())) {
    p.defaultChoice = c.choices[def - 1];
  }
  p.explanation = c.name + ": " + JoinChoices(p.choices) +
                  " (any case; spaces and punctuation optional); default " + p.defaultChoice;
}

}  // namespace

std::vector<Parameter> BuildParameters(const ControlRegistry& controls, std::string* error) {
  std::vector<Parameter> out;
  for (const Entry& e : Table) {
    const Control* found = nullptr;
    for (const Control& c : controls.Controls()) {
      if (c.received.id == e.controlId) found = &c;
    }
    const bool point = e.axis != Axis::None;
    const int32_t kind = found ? found->received.kind : 0;
    const bool usable = found && (point ? kind == kv::KindPoint
                                        : kind == kv::KindFixedSlider || kind == kv::KindPopup);
    if (!usable) {
      *error = "the effect has no control with id " + std::to_string(e.controlId) +
               " of the kind parameter " + e.name + " drives";
      return {};
    }
    Parameter p;
    p.name = e.name;
    p.control = found->name;
    p.kind = kind;
    p.axis = e.axis;
    if (kind == kv::KindPopup) {
      p.type = ParamTypeString;
      DescribePopup(p, *found);
    } else {
      p.type = ParamTypeDouble;
      if (point) {
        DescribePoint(p, *found);
      } else {
        const kv::FixedSliderValue& s = found->received.u.slider;
        p.range = {FromFixed(s.validMin), FromFixed(s.sliderMax), FromFixed(s.validMax)};
        DescribeSlider(p, *found);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

kv::Fixed16 SliderFromUnit(const SliderRange& r, double unit) {
  unit = std::clamp(unit, 0.0, 1.0);
  double value = 0;
  if (TwoPieces(r)) {
    value = unit <= 0.5 ? 2 * r.sliderMax * unit
                        : r.sliderMax + (r.validMax - r.sliderMax) * (2 * unit - 1);
  } else {
    value = r.validMax * unit;
  }
  return std::clamp(RoundToFixed(value), RoundToFixed(r.validMin), RoundToFixed(r.validMax));
}

double UnitFromSlider(const SliderRange& r, kv::Fixed16 raw) {
  const double value = FromFixed(raw);
  if (TwoPieces(r)) {
    return value <= r.sliderMax ? value / (2 * r.sliderMax)
                                : 0.5 + (value - r.sliderMax) / (2 * (r.validMax - r.sliderMax));
  }
  return r.validMax > 0 ? value / r.validMax : 0;
}

kv::Fixed16 PointFromUnit(double unit, int32_t side) { return RoundToFixed(unit * side); }

std::optional<std::string> MatchChoice(const Parameter& p, std::string_view text) {
  const std::string wanted = SpellingKey(text);
  if (wanted.empty()) return std::nullopt;
  for (const std::string& choice : p.choices) {
    if (SpellingKey(choice) == wanted) return choice;
  }
  return std::nullopt;
}

std::string ShortestText(double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace kvhost::frei0r
