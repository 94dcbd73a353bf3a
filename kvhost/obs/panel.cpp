// The filter's fields from the effect's registered controls, and their value texts.
#include "kvhost/obs/panel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "kvhost/core/text.h"

namespace kvhost::obs {
namespace {

// Fixed16 raw to a double: 98304 becomes 1.5. NearestFixed goes the other way.
double FromFixed(kv::Fixed16 raw) { return raw * kv::Fixed16ToDoubleFactor; }

// " %", " px" or nothing after a number, in the registry's units.
std::string UnitFor(const Control& c) {
  const std::string_view unit = ControlUnit(c);
  return unit.empty() ? std::string() : " " + std::string(unit);
}

}  // namespace

// A gap is only remembered, and written as one '_' before the next letter or digit, so "Size (%)"
// gives "size" with nothing trailing. Saved settings are found by this key, so changing the rule
// loses them.
std::string SettingsKey(const std::string& shownName) {
  std::string key;
  bool gap = false;
  for (unsigned char ch : Trim(shownName)) {
    if (std::isalnum(ch)) {
      if (gap && !key.empty()) key += '_';
      key += AsciiLower(static_cast<char>(ch));
      gap = false;
    } else {
      gap = true;
    }
  }
  return key;
}

std::vector<Field> DescribeFields(const ControlRegistry& controls, std::string* error) {
  std::vector<Field> fields;
  for (const Control& c : controls.Controls()) {
    Field f;
    // The registered name is kept untrimmed because FindField compares it exactly; a blank one
    // falls back to the shown name.
    f.control = Trim(c.name).empty() ? std::string(Trim(ShownName(c))) : c.name;
    f.text = std::string(Trim(ShownName(c)));
    f.key = SettingsKey(f.text);
    const kv::ParamRecord& r = c.received;
    switch (r.kind) {
      case kv::KindPopup: {
        f.kind = FieldKind::Choice;
        // Positions here are not entry numbers: with A, a divider and B, B is second in this list
        // but entry 3 for ChoiceNumber.
        for (const std::string& choice : c.choices)
          if (!IsDivider(choice)) f.choices.push_back(std::string(Trim(choice)));
        const int32_t def = r.u.popup.defaultChoice;
        // The default is a 1-based entry with dividers counted; one outside the list leaves
        // defaultChoice empty.
        if (def >= 1 && def <= static_cast<int32_t>(c.choices.size()))
          f.defaultChoice = std::string(Trim(c.choices[def - 1]));
        break;
      }
      case kv::KindFixedSlider:
        f.kind = FieldKind::Number;
        f.min = FromFixed(r.u.slider.validMin);
        f.max = FromFixed(r.u.slider.validMax);
        f.sliderMax = FromFixed(r.u.slider.sliderMax);
        f.defaultValue = FromFixed(r.u.slider.defaultValue);
        f.unit = UnitFor(c);
        break;
      case kv::KindPoint:
        f.kind = FieldKind::Point;
        f.pointDefaultX = FromFixed(r.u.point.defaultX);
        f.pointDefaultY = FromFixed(r.u.point.defaultY);
        f.unit = " px";
        break;
      case kv::KindCheckbox:
        f.kind = FieldKind::Checkbox;
        f.defaultOn = r.u.checkbox.defaultValue != 0;
        break;
      default: continue;  // a kind OBS has no property for is left at its registered value
    }
    fields.push_back(std::move(f));
  }
  if (fields.empty()) *error = "the effect registers no control the filter can show";
  return fields;
}

namespace {

// Rounded to the 1/65536 steps the controls store, so the control keeps exactly this.
kv::Fixed16 NearestFixed(double value) {
  // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
  // 0.1 gives 6553.6, stored as 6554; 40000 stops at the largest raw value.
  return static_cast<kv::Fixed16>(
      std::clamp(std::round(value * 65536.0), -2147483648.0, 2147483647.0));
}

}  // namespace

Value NumberValue(double value) { return Value::Fixed(NearestFixed(value)); }

Value PointValue(double x, double y) { return Value::FixedPoint(NearestFixed(x), NearestFixed(y)); }

// The result points into the caller's vector, so it lasts only until that vector changes or goes
// away.
const Field* FindField(const std::vector<Field>& fields, const std::string& control) {
  for (const Field& f : fields)
    if (f.control == control) return &f;
  return nullptr;
}

// Magnification below 100 counts as 100, so the lens never shrinks. With size 100, feather 10 and
// magnification 200 the reach is 110.75 for link 1, 210.75 for link 2 and 220.75 for link 3.
double LensReach(const LensValues& v) {
  const double factor = std::max(1.0, v.magnification / 100.0);
  const double size = v.link >= 2 ? v.size * factor : v.size;
  const double feather = v.link >= 3 ? v.feather * factor : v.feather;
  // The soft edge is 2 x Feather and a pixel and a half wide, centred on the outline.
  return size + feather + 0.75;
}

// Searches the registered list, not Field::choices, so dividers keep their numbers. Entries are
// trimmed as DescribeFields trims them, and the first of two equal entries wins.
std::optional<int32_t> ChoiceNumber(const ControlRegistry& controls, const std::string& control,
                                    const std::string& choice) {
  const Control* c = controls.Find(control);
  if (c == nullptr) return std::nullopt;
  for (size_t i = 0; i < c->choices.size(); ++i)
    if (Trim(c->choices[i]) == choice) return static_cast<int32_t>(i + 1);
  return std::nullopt;
}

}  // namespace kvhost::obs
