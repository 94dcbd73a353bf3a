// The frei0r parameter table and the mapping of frei0r's [0, 1] numbers onto the controls.
#include "kvhost/frei0r/parameters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace kvhost::frei0r {
namespace {

constexpr int32_t NoControl = 0;

constexpr double DefaultPresetRate = 25;

struct Entry {
  const char* name;
  int32_t controlId;
  Mapping mapping;
  Axis axis;
  const char* unit;
  int supersededBy;
};
// The filter's parameters in index order, each naming its control by the id the effect
// registers it with (a host stores ids with its projects, so they never change; Resize Layer,
// id 9, is left out: a frei0r frame keeps the size its host created it with). Size and Feather
// were numbers in pixels until they became shares of the frame; their old names stay, last,
// for projects saved before.
constexpr std::array<Entry, 14> Table{{
    {"shape", 10, Mapping::Choice, Axis::None, "", -1},
    {"center-x", 1, Mapping::PointShare, Axis::X, "", -1},
    {"center-y", 1, Mapping::PointShare, Axis::Y, "", -1},  // right after X
    {"magnification", 3, Mapping::Slider, Axis::None, "%", -1},
    {"link", 11, Mapping::Choice, Axis::None, "", -1},
    {"size-share", 2, Mapping::LengthShare, Axis::None, "px", -1},
    {"feather-share", 4, Mapping::LengthShare, Axis::None, "px", -1},
    {"opacity", 5, Mapping::Slider, Axis::None, "%", -1},
    {"scaling", 8, Mapping::Choice, Axis::None, "", -1},
    {"blending-mode", 12, Mapping::Choice, Axis::None, "", -1},
    {"keys", NoControl, Mapping::PresetPath, Axis::None, "", -1},
    {"keys-rate", NoControl, Mapping::PresetRate, Axis::None, "", -1},
    {"size", 2, Mapping::Slider, Axis::None, "px", 5},
    {"feather", 4, Mapping::Slider, Axis::None, "px", 6},
}};

double FromFixed(kv::Fixed16 raw) { return raw * kv::Fixed16ToDoubleFactor; }

// 16.16 fixed point, so 1.5 becomes 98304. Values beyond the range stop at its ends, as casting a
// double that does not fit, such as 40000 * 65536, is undefined.
kv::Fixed16 RoundToFixed(double value) {
  const double scaled = std::round(value * 65536.0);
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<kv::Fixed16>(scaled);
}

// Whether the slider's own range ends short of the valid one. The strict comparisons also keep
// both divisors in UnitFromSlider above 0.
bool TwoPieces(const SliderRange& r) { return r.sliderMax > 0 && r.sliderMax < r.validMax; }

// The two pieces: up to the slider's end the lower half of [0, 1] runs straight from 0, the
// upper half on to the valid maximum; a slider that spans the whole valid range is one line.
double OnRange(const SliderRange& r, double unit) {
  if (TwoPieces(r)) {
    return unit <= 0.5 ? 2 * r.sliderMax * unit
                       : r.sliderMax + (r.validMax - r.sliderMax) * (2 * unit - 1);
  }
  return r.validMax * unit;
}

double OffRange(const SliderRange& r, double value) {
  if (TwoPieces(r)) {
    return value <= r.sliderMax ? value / (2 * r.sliderMax)
                                : 0.5 + (value - r.sliderMax) / (2 * (r.validMax - r.sliderMax));
  }
  return r.validMax > 0 ? value / r.validMax : 0;
}

// The frame side a share is taken of: lengths follow the width, as the effect scales its
// lengths by the horizontal downsample ratio.
int32_t ShareSide(const Parameter& p, int32_t width, int32_t height) {
  return p.axis == Axis::Y ? height : width;
}

// The form in which choices are compared: "Soft Light" and "soft-light" both become "softlight".
// Testing plain ASCII ranges keeps the result the same in any locale.
std::string AlphanumericLower(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string JoinChoices(const std::vector<std::string>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    // Only the last gap gets "or": "a, b or c", but "a or b" for two.
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += choices[i];
  }
  return out;
}

// "300 %", "24 px": a control value with its unit.
std::string InUnits(const Parameter& p, double value) {
  return ShortestText(value) + (p.unit.empty() ? "" : " " + p.unit);
}

void DescribeSlider(Parameter& p, const Control& c) {
  const kv::FixedSliderValue& s = c.received.u.slider;
  const SliderRange& r = p.range;
  p.defaultUnit = OffRange(r, FromFixed(s.defaultValue));
  std::string text = p.name + ": " + c.name + ", ";
  if (TwoPieces(r)) {
    text += "0 to 0.5 is 0 to " + InUnits(p, r.sliderMax) + ", 0.5 to 1 is " +
            InUnits(p, r.sliderMax) + " to " + InUnits(p, r.validMax);
  } else {
    text += "0 to 1 is 0 to " + InUnits(p, r.validMax);
  }
  if (r.validMin > 0) text += " (at least " + InUnits(p, r.validMin) + ")";
  const double quarter = std::max(r.validMin, OnRange(r, 0.25));
  text += "; 0.25 = " + InUnits(p, quarter);
  if (r.step > 0) text += "; to " + InUnits(p, r.step);
  text +=
      "; default " + ShortestText(p.defaultUnit) + " = " + InUnits(p, FromFixed(s.defaultValue));
  if (p.supersededBy >= 0) {
    text += "; kept for projects saved before " + std::string(Table[p.supersededBy].name) +
            ", which governs when both are set";
  }
  p.explanation = text;
}

void DescribeLength(Parameter& p, const Control& c) {
  const kv::FixedSliderValue& s = c.received.u.slider;
  p.defaultUnit = FromFixed(s.defaultValue) / LengthDefaultWidth;
  p.explanation = p.name + ": " + c.name +
                  " as a share of the frame's width, so that any preview scale frames the "
                  "same: 0.05 = 5 % of the width, 96 px on a 1920-wide frame; kept within " +
                  InUnits(p, p.range.validMin) + " and " + InUnits(p, p.range.validMax) +
                  "; default " + ShortestText(p.defaultUnit);
}

void DescribePoint(Parameter& p, const Control& c) {
  const bool x = p.axis == Axis::X;
  const kv::Fixed16 def = x ? c.received.u.point.defaultX : c.received.u.point.defaultY;
  // The registered default is per cent of the layer.
  p.defaultUnit = FromFixed(def) / 100.0;
  p.explanation = p.name + ": " + c.name +
                  (x ? " across the frame: 0 is the left edge, 1 the right, 0.25 a quarter of "
                       "the width"
                     : " down the frame: 0 is the top edge, 1 the bottom, 0.25 a quarter of "
                       "the height") +
                  "; default " + ShortestText(p.defaultUnit);
}

void DescribePopup(Parameter& p, const Control& c) {
  for (const std::string& choice : c.choices) {
    if (!IsDivider(choice)) p.choices.push_back(choice);
  }
  const int32_t def = c.received.u.popup.defaultChoice;
  if (def >= 1 && def <= static_cast<int32_t>(c.choices.size())) {
    p.defaultText = c.choices[def - 1];
  }
  p.explanation = p.name + ": " + c.name + ", " + JoinChoices(p.choices) +
                  " (any case; spaces and punctuation optional); default " + p.defaultText;
}

}  // namespace

std::vector<Parameter> BuildParameters(const ControlRegistry& controls, std::string* error) {
  std::vector<Parameter> out;
  for (const Entry& e : Table) {
    Parameter p;
    p.name = e.name;
    p.mapping = e.mapping;
    p.axis = e.axis;
    p.unit = e.unit;
    p.supersededBy = e.supersededBy;
    if (e.mapping == Mapping::PresetPath) {
      p.type = ParamTypeString;
      p.explanation = p.name +
                      ": a kvhost preset file (JSON, as kvhost render --save-preset and kvhost "
                      "track write it) whose keys drive the controls it names, frame N at N / "
                      "keys-rate seconds; read once; empty: none";
      out.push_back(std::move(p));
      continue;
    }
    if (e.mapping == Mapping::PresetRate) {
      p.type = ParamTypeString;
      p.defaultText = ShortestText(DefaultPresetRate);
      p.explanation = p.name +
                      ": the frame rate the keys' frame numbers count in (25, 29.97, "
                      "30000/1001): the frame at time t takes the keys at frame round(t x rate); "
                      "default " +
                      p.defaultText;
      out.push_back(std::move(p));
      continue;
    }
    const Control* found = nullptr;
    for (const Control& c : controls.Controls()) {
      if (c.received.id == e.controlId) found = &c;
    }
    const int32_t kind = found ? found->received.kind : 0;
    const int32_t wanted = e.mapping == Mapping::PointShare ? kv::KindPoint
                           : e.mapping == Mapping::Choice   ? kv::KindPopup
                                                            : kv::KindFixedSlider;
    if (found == nullptr || kind != wanted) {
      *error = "the effect has no control with id " + std::to_string(e.controlId) +
               " of the kind parameter " + e.name + " drives";
      return {};
    }
    p.control = found->name;
    p.kind = kind;
    if (kind == kv::KindPopup) {
      p.type = ParamTypeString;
      DescribePopup(p, *found);
    } else if (kind == kv::KindPoint) {
      p.type = ParamTypeDouble;
      DescribePoint(p, *found);
    } else {
      p.type = ParamTypeDouble;
      const kv::FixedSliderValue& s = found->received.u.slider;
      p.range = {FromFixed(s.validMin), FromFixed(s.sliderMax), FromFixed(s.validMax),
                 s.precision > 0 && s.precision < 10 ? std::pow(10.0, -s.precision) : 0};
      if (e.mapping == Mapping::LengthShare) {
        DescribeLength(p, *found);
      } else {
        DescribeSlider(p, *found);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

kv::Fixed16 ValueFromUnit(const Parameter& p, double unit, int32_t width, int32_t height,
                          bool* clamped) {
  const double inside = std::clamp(unit, 0.0, 1.0);
  bool moved = inside != unit;
  kv::Fixed16 value = 0;
  if (p.mapping == Mapping::PointShare || p.mapping == Mapping::LengthShare) {
    value = RoundToFixed(inside * ShareSide(p, width, height));
  } else {
    double v = OnRange(p.range, inside);
    if (p.range.step > 0) v = std::round(v / p.range.step) * p.range.step;
    value = RoundToFixed(v);
  }
  if (p.mapping != Mapping::PointShare) {
    // Below the minimum is no fault: 0 stands for the least the control takes (and a share of
    // a small frame may be less than a pixel). Above the maximum only a length can go.
    const kv::Fixed16 high = RoundToFixed(p.range.validMax);
    moved = moved || value > high;
    value = std::clamp(value, RoundToFixed(p.range.validMin), high);
  }
  if (clamped != nullptr) *clamped = moved;
  return value;
}

double UnitFromValue(const Parameter& p, kv::Fixed16 raw, int32_t width, int32_t height) {
  if (p.mapping == Mapping::PointShare || p.mapping == Mapping::LengthShare) {
    const int32_t side = ShareSide(p, width, height);
    return side > 0 ? FromFixed(raw) / side : 0;
  }
  return OffRange(p.range, FromFixed(raw));
}

// Returns the choice in the effect's spelling, not the caller's, since that text goes on to the
// session. If two choices fold to the same letters, the first wins.
std::optional<std::string> MatchChoice(const Parameter& p, std::string_view text) {
  const std::string wanted = AlphanumericLower(text);
  // Text of nothing but punctuation folds to empty and names no choice.
  if (wanted.empty()) return std::nullopt;
  for (const std::string& choice : p.choices) {
    if (AlphanumericLower(choice) == wanted) return choice;
  }
  return std::nullopt;
}

std::string ShortestText(double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace kvhost::frei0r
