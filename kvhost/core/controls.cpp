// The control registry: each record exactly as AddParam handed it over, its texts resolved, its
// current value as the user set it, and its UI state as the effect last handed it back. Parses
// and checks user values; never talks to the effect itself (the Host sends the commands).
#include "kvhost/core/controls.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kvhost/core/text.h"

namespace kvhost {
namespace {

// An entry that is exactly this text separates groups in a popup. It keeps its place in the
// numbering but cannot be chosen: in "A|(-|B", B is entry 3 and entry 2 is refused.
constexpr std::string_view Divider = "(-";

// Entry numbers are index + 1 in this list, so empty pieces and dividers must stay in it; dropping
// one would shift the entries after it. Null gives no entries, whereas an empty string gives one
// empty entry.
std::vector<std::string> SplitChoices(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string_view rest(text);
  while (true) {
    const size_t bar = rest.find('|');
    // With no bar left, `bar` is npos and substr takes the whole rest, so the last piece is stored
    // before the loop ends.
    out.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

// The qualified name is needed: inside this unnamed namespace a plain ParseNumber would find this
// helper, which takes a pointer, and hide the one it wraps.
bool ParseNumber(std::string_view text, double* value) {
  return kvhost::ParseNumber(Trim(text), *value);
}

// Truncated toward zero, as the host stores a typed value; false when it does not fit.
bool ToFixed16(double value, kv::Fixed16* raw) {
  // The limits suit truncation toward zero: -2147483648.5 still becomes the lowest raw value, so
  // the lower limit sits one below it. The test is negated so that NaN, which fails both
  // comparisons, is refused. It must precede the cast, which is undefined for a double out of
  // range. For instance 0.1 scales to 6553.6 and is stored as 6553.
  const double scaled = value * 65536.0;
  if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return false;
  *raw = static_cast<kv::Fixed16>(scaled);
  return true;
}

// A value as a message quotes it: cut and with its control characters shown, since it may be
// anything a preset or a page sent.
std::string Quoted(std::string_view s) { return "\"" + PrintableText(s, 100) + "\""; }

// The labels leave out dividers but the upper number counts them, because entry numbers are
// positions in the full list: "A|(-|B" reads "A, B (or an entry number, 1 to 3)".
std::string ChoiceList(const Control& c) {
  std::string list;
  for (const std::string& choice : ChoiceLabels(c)) {
    if (!list.empty()) list += ", ";
    list += choice;
  }
  return list + " (or an entry number, 1 to " + std::to_string(c.choices.size()) + ")";
}

// " (did you mean X?)" when `text` is near one of them, else nothing.
std::string Suggestion(std::string_view text, const std::vector<std::string>& candidates) {
  const std::string nearest = NearestSpelling(text, candidates);
  return nearest.empty() ? std::string() : " (did you mean " + nearest + "?)";
}

// Edit distance counting a swap of two neighbours as one slip.
size_t SpellingDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`. Row and
  // column 0 compare against an empty text, so they hold plain lengths.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Makes "raduis" one slip from "radius" instead of two. The guards on i and j keep the look
      // two cells back inside the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string ParsePopup(const Control& c, std::string_view text, Value& out) {
  const std::string name = ShownName(c);
  // Labels come before numbers, so a popup of "1|2|4|8" given "4" takes entry 3, the one labelled
  // 4, and not entry 4.
  if (const int32_t entry = FindChoice(c, text); entry > 0) {
    out = Value::Choice(entry);
    return {};
  }
  double number = 0;
  // Accepts 2.0 but not 2.5. Infinity equals its own floor, so it gets this far, and the range
  // test below stops it before the cast. A number that lands on a divider passes here and is
  // refused in Store.
  if (ParseNumber(text, &number) && number == std::floor(number)) {
    if (number >= 1 && number <= static_cast<double>(c.choices.size())) {
      out = Value::Choice(static_cast<int32_t>(number));
      return {};
    }
  }
  return Quoted(text) + " is not a choice of " + name + Suggestion(text, ChoiceLabels(c)) +
         "; expected one of: " + ChoiceList(c);
}

std::string ParsePoint(const Control& c, std::string_view text, Value& out) {
  // Read into a local, so that `out` stays as it was when the text is refused.
  Value p = Value::Point(0, 0);
  if (!ReadPoint(text, p)) {
    return ShownName(c) +
           " expects X,Y (two numbers of pixels, e.g. 100,80, or per cents of the layer, "
           "e.g. 50%,50%), got " +
           Quoted(text);
  }
  out = p;
  return {};
}

std::string ParseCheckbox(const Control& c, std::string_view text, Value& out) {
  // Compared by spelling key, so case, spaces and punctuation make no difference.
  const std::string key = SpellingKey(text);
  for (std::string_view on : {"on", "true", "yes", "1"}) {
    if (key == on) {
      out = Value::Checkbox(true);
      return {};
    }
  }
  for (std::string_view off : {"off", "false", "no", "0"}) {
    if (key == off) {
      out = Value::Checkbox(false);
      return {};
    }
  }
  return ShownName(c) + " expects on or off (or true/false, yes/no, 1/0), got " + Quoted(text);
}

std::string SliderRange(const Control& c) {
  return FixedText(c.received.u.slider.validMin) + " and " +
         FixedText(c.received.u.slider.validMax);
}

// Checks only the form and the unit. The limits named in its messages are enforced later, by
// Store.
std::string ParseSlider(const Control& c, std::string_view text, Value& out) {
  const std::string_view unit = ControlUnit(c);
  Value v = Value::Number(0);
  if (!ReadNumber(text, v.x, v.percentX)) {
    return ShownName(c) + " expects a number between " + SliderRange(c) + ", got " + Quoted(text);
  }
  // A per cent sign is accepted only where the control itself counts in per cent; there "50%" and
  // "50" both store 50. On a control in pixels it is an error rather than a share of some length.
  if (v.percentX && unit != "%") {
    return ShownName(c) + " is " + (unit == "px" ? "in pixels" : "a plain number") +
           ", not a per cent: expects a number between " + SliderRange(c) + ", got " + Quoted(text);
  }
  out = v;
  return {};
}

// One coordinate of a point in 16.16 pixels: `value` pixels, or per cent of the layer's side
// (rounded to 1/65536 as a host places a point's default, so that 50% is the default's middle
// exactly). False when it does not fit.
bool PointRaw(double value, bool percent, int32_t side, kv::Fixed16* raw) {
  // Tests whether the resulting pixels fit, and leaves their truncated value in `raw` in case the
  // next line cannot improve on it.
  if (!ToFixed16(percent ? value * side / 100.0 : value, raw)) return false;
  // Converts the per cent itself to 16.16 and scales that with rounding, the same path as
  // DefaultPointOnLayer. On a side of 1921, 50% is 3276800 raw, times 19.21 gives 62947328, which
  // is 960.5 pixels. A per cent too large for 16.16, such as 40000% of a side of 10, fails this
  // conversion, which leaves `raw` untouched, so the truncated 4000 pixels from above stand.
  if (percent && ToFixed16(value, raw)) *raw = ScaledFixed(*raw, side / 100.0);
  return true;
}

// The kind of value a control of this registered kind takes.
bool TakesKind(int32_t paramKind, Value::Kind kind) {
  switch (paramKind) {
    case kv::KindPopup: return kind == Value::Kind::Choice;
    case kv::KindPoint: return kind == Value::Kind::Point;
    case kv::KindCheckbox: return kind == Value::Kind::Checkbox;
    case kv::KindFixedSlider: return kind == Value::Kind::Number;
    // False for other kinds sends the typed Set into ParseValue, which answers that the control
    // cannot be set.
    default: return false;
  }
}

bool Finite(const Value& v) { return std::isfinite(v.x) && std::isfinite(v.y); }

// Checks `v`, of the control's kind and finite, and stores it in 16.16; `shown` is how a
// message quotes it.
std::string Store(Control& c, const Value& v, std::string_view shown, int32_t width,
                  int32_t height) {
  // In each case the checks come before the write to `current`, so a refused value leaves the
  // control unchanged. Both public forms of Set end here.
  switch (v.kind) {
    case Value::Kind::Choice: {
      // Must come before the divider test, which indexes the list with entry - 1.
      if (v.entry < 1 || v.entry > static_cast<int32_t>(c.choices.size()))
        return Quoted(shown) + " is not a choice of " + ShownName(c) +
               "; expected one of: " + ChoiceList(c);
      if (c.choices[v.entry - 1] == Divider)
        return "entry " + std::to_string(v.entry) + " of " + ShownName(c) +
               " is a separator; expected one of: " + ChoiceList(c);
      c.current.u.popup.value = v.entry;
      return {};
    }
    case Value::Kind::Point: {
      // Both coordinates are converted into locals first; writing X straight away would leave a
      // half-changed point when Y does not fit.
      kv::Fixed16 rawX = 0, rawY = 0;
      if (!PointRaw(v.x, v.percentX, width, &rawX) || !PointRaw(v.y, v.percentY, height, &rawY)) {
        return ShownName(c) + " takes X and Y from " + FixedText(INT32_MIN) + " to " +
               FixedText(INT32_MAX) + " (16.16 pixels), got " + Quoted(shown);
      }
      c.current.u.point.x = rawX;
      c.current.u.point.y = rawY;
      return {};
    }
    case Value::Kind::Checkbox: c.current.u.checkbox.value = v.on ? 1 : 0; return {};
    case Value::Kind::Number: {
      const kv::FixedSliderValue& s = c.received.u.slider;
      if (v.percentX && ControlUnit(c) != "%")
        return ShownName(c) + " is not a per cent, got " + PrintableText(shown, 100);
      kv::Fixed16 raw = 0;
      // Compares the value as given, before truncation. With a maximum of 100, 100.000001 is
      // refused even though it would be stored as exactly 100.
      if (v.x < s.validMin * kv::Fixed16ToDoubleFactor ||
          v.x > s.validMax * kv::Fixed16ToDoubleFactor || !ToFixed16(v.x, &raw)) {
        return ShownName(c) + " must be between " + SliderRange(c) + ", got " +
               PrintableText(shown, 100);
      }
      c.current.u.slider.value = raw;
      return {};
    }
  }
  return {};
}

std::string PointText(kv::Fixed16 x, kv::Fixed16 y) { return FixedText(x) + "," + FixedText(y); }

// The number may come straight from the registered record and name no entry, so it is checked
// before indexing and otherwise shown as bare digits.
std::string ChoiceText(const Control& c, int32_t number) {
  if (number >= 1 && number <= static_cast<int32_t>(c.choices.size())) return c.choices[number - 1];
  return std::to_string(number);
}

// Describe's form of a popup entry: its label and number.
std::string PopupEntry(const Control& c, int32_t number) {
  if (number >= 1 && number <= static_cast<int32_t>(c.choices.size())) {
    return c.choices[number - 1] + " (" + std::to_string(number) + ")";
  }
  return "entry " + std::to_string(number) + " (none such)";
}

}  // namespace

bool IsDivider(std::string_view choice) { return choice == Divider; }

// The form in which names, labels and typed words are compared: "Blur Radius", "blur-radius" and
// "BLURRADIUS" all become "blurradius". Text made only of ASCII punctuation or spaces gives an
// empty key, which the lookups must treat as no match, or such texts would all match each other.
std::string SpellingKey(std::string_view text) {
  std::string key;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are kept as they are, so non-ASCII UTF-8 letters count in a comparison
    // but their case is not folded. The cast is needed because plain char may be signed.
    if (u >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))
      key += ch;
    else if (ch >= 'A' && ch <= 'Z')
      key += AsciiLower(ch);
  }
  return key;
}

// The returned view points at string literals, so it outlives the control.
std::string_view ControlUnit(const Control& control) {
  struct UnitOf {
    std::string_view control;
    std::string_view unit;
  };
  static constexpr UnitOf Units[] = {
      {"Magnification", "%"}, {"Opacity", "%"}, {"Size", "px"}, {"Feather", "px"}};
  if (control.received.kind != kv::KindFixedSlider) return {};
  // The name decides before the display flags do. It is compared trimmed but with its case, so
  // "opacity" is not in the table and falls through to the flags.
  for (const UnitOf& u : Units)
    if (Trim(control.name) == u.control) return u.unit;
  return control.received.u.slider.displayFlags == 1 ? "%" : "";
}

bool ReadNumber(std::string_view text, double& value, bool& percent) {
  text = Trim(text);
  // `percent` is written even when the number then fails to parse, so callers should use it only
  // after a true result. "50 %" works as well, since the number is trimmed again once the sign is
  // gone.
  percent = !text.empty() && text.back() == '%';
  if (percent) text.remove_suffix(1);
  return ParseNumber(text, &value);
}

bool ReadPoint(std::string_view text, Value& point) {
  // Each side of the comma carries its own per cent sign, so "50%,80" mixes a share of the width
  // with a height in pixels.
  const size_t comma = text.find(',');
  Value p = Value::Point(0, 0);
  if (comma == std::string_view::npos || !ReadNumber(text.substr(0, comma), p.x, p.percentX) ||
      !ReadNumber(text.substr(comma + 1), p.y, p.percentY))
    return false;
  point = p;
  return true;
}

std::string NearestSpelling(std::string_view text, const std::vector<std::string>& candidates) {
  const std::string key = SpellingKey(text);
  if (key.empty()) return {};
  std::string best;
  // One more than the slips allowed, because the comparison below is strict. Keys of up to 7 bytes
  // allow 2 slips, one of 8 allows 3 and one of 11 allows 4; a fixed limit would be too tight for
  // long names.
  size_t bestScore = std::max<size_t>(2, (key.size() + 1) / 3) + 1;
  for (const std::string& candidate : candidates) {
    const std::string other = SpellingKey(candidate);
    if (other.empty()) continue;
    // The start of a longer word counts as one slip.
    const size_t score =
        key.size() >= 3 && other.starts_with(key) ? size_t{1} : SpellingDistance(key, other);
    // Being strict, it keeps the earliest candidate on a tie.
    if (score < bestScore) {
      bestScore = score;
      best = std::string(Trim(candidate));
    }
  }
  return best;
}

// Returns the one-based entry number, or 0 for no match. When two labels share a key the first
// wins, and the later one can be reached only by its number.
int32_t FindChoice(const Control& control, std::string_view text) {
  const std::string key = SpellingKey(text);
  if (key.empty()) return 0;
  for (size_t i = 0; i < control.choices.size(); ++i) {
    if (!IsDivider(control.choices[i]) && SpellingKey(control.choices[i]) == key)
      return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// An index into this list is not an entry number once a divider has been left out. Use it for
// texts, and FindChoice for numbers.
std::vector<std::string> ChoiceLabels(const Control& control) {
  std::vector<std::string> labels;
  for (const std::string& choice : control.choices)
    if (!IsDivider(choice)) labels.push_back(choice);
  return labels;
}

// A checkbox may be registered with a blank name and its text in the label alone; messages then
// need the label. Add fills the label for checkboxes only.
std::string ShownName(const Control& control) {
  if (Trim(control.name).empty() && !control.label.empty()) return control.label;
  return control.name;
}

std::string KindName(int32_t kind) {
  switch (kind) {
    case kv::KindPopup: return "popup";
    case kv::KindPoint: return "point";
    case kv::KindFixedSlider: return "slider";
    case kv::KindCheckbox: return "checkbox";
    default: return "kind " + std::to_string(kind);
  }
}

std::string FixedText(kv::Fixed16 raw) {
  if (raw % 65536 == 0) return std::to_string(raw / 65536);
  // --set truncates value * 65536 toward zero, so the text must not fall short of the raw
  // value; sixteen decimals are exact, so the search always ends.
  const double exact = raw * kv::Fixed16ToDoubleFactor;
  char text[40];
  // Finds the shortest decimal text that is stored as the same raw value again. Raw 6553 gives
  // "0.1", since 0.1 truncates to 6553; raw 6554 needs five decimals, "0.10001", because the
  // shorter texts fall back to 6553.
  for (int digits = 1; digits <= 16; ++digits) {
    std::snprintf(text, sizeof text, "%.*f", digits, exact);
    double back = 0;
    kv::Fixed16 stored = 0;
    // Near the ends of the range a short text rounds past them (32767.99998 to "32768.0").
    if (ParseNumber(text, &back) && ToFixed16(back, &stored) && stored == raw) break;
  }
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string ValueText(const Control& control) {
  const kv::ParamRecord& v = control.current;
  switch (control.received.kind) {
    case kv::KindPopup: return ChoiceText(control, v.u.popup.value);
    case kv::KindPoint: return PointText(v.u.point.x, v.u.point.y);
    case kv::KindFixedSlider: return FixedText(v.u.slider.value);
    case kv::KindCheckbox: return v.u.checkbox.value != 0 ? "on" : "off";
    default: return "-";
  }
}

// A point's default is shown as registered, in per cent of the layer, whereas ValueText shows its
// current pixels. On a layer 200 wide, a default X of 50 corresponds to a value of 100.
std::string DefaultText(const Control& control) {
  const kv::ParamRecord& r = control.received;
  switch (r.kind) {
    case kv::KindPopup: return ChoiceText(control, r.u.popup.defaultChoice);
    case kv::KindPoint: return PointText(r.u.point.defaultX, r.u.point.defaultY);
    case kv::KindFixedSlider: return FixedText(r.u.slider.defaultValue);
    case kv::KindCheckbox: return r.u.checkbox.defaultValue != 0 ? "on" : "off";
    default: return "-";
  }
}

std::vector<std::vector<int32_t>> ChoiceGroups(const Control& control) {
  // Starts with one group so that back() is valid from the first entry. "A|B|(-|C" gives {1, 2}
  // and {4}: numbers stay those of the full list. A leading or doubled divider gives an empty
  // group.
  std::vector<std::vector<int32_t>> groups(1);
  for (size_t i = 0; i < control.choices.size(); ++i) {
    if (IsDivider(control.choices[i]))
      groups.emplace_back();
    else
      groups.back().push_back(static_cast<int32_t>(i + 1));
  }
  return groups;
}

// Pointers obtained from Find or At are invalid after this. The layer size is kept.
void ControlRegistry::Clear() { controls_.clear(); }

int32_t ControlRegistry::Add(const kv::ParamRecord& received) {
  Control c;
  // Positions count from 1 in order of registration, and At relies on that.
  c.position = static_cast<int32_t>(controls_.size()) + 1;
  c.received = received;
  // The value starts as whatever the record carried; a point's is replaced once PlacePointsOnLayer
  // runs.
  c.current = received;
  // The name is a fixed array that may be filled to its last byte with no terminator, so the
  // length is bounded by the array size.
  c.name = std::string(received.name, ::strnlen(received.name, sizeof received.name));
  if (received.kind == kv::KindPopup) c.choices = SplitChoices(received.u.popup.choices);
  if (received.kind == kv::KindCheckbox && received.u.checkbox.label != nullptr) {
    c.label = received.u.checkbox.label;
  }
  c.greyed = (received.uiFlags & kv::UiFlagGreyed) != 0;
  controls_.push_back(std::move(c));
  return 0;
}

// Controls are tried in order of registration, name then checkbox label, so an earlier control's
// label wins over a later control's name. An empty key matches nothing; otherwise it would hit the
// first control with a blank name.
const Control* ControlRegistry::Find(std::string_view name) const {
  const std::string key = SpellingKey(name);
  if (key.empty()) return nullptr;
  for (const Control& c : controls_) {
    if (SpellingKey(c.name) == key) return &c;
    if (c.received.kind == kv::KindCheckbox && SpellingKey(c.label) == key) return &c;
  }
  return nullptr;
}

Control* ControlRegistry::Find(std::string_view name) {
  return const_cast<Control*>(std::as_const(*this).Find(name));
}

// Takes a one-based position, and returns null outside the list.
Control* ControlRegistry::At(int32_t position) {
  if (position < 1 || position > static_cast<int32_t>(controls_.size())) return nullptr;
  return &controls_[position - 1];
}

std::string ControlRegistry::Set(std::string_view name, std::string_view value, Value* parsed) {
  Control* c = Find(name);
  if (c == nullptr) {
    std::string names;
    std::vector<std::string> shown;
    for (const Control& each : controls_) {
      shown.push_back(ShownName(each));
      names += (names.empty() ? "" : ", ") + shown.back();
    }
    return "unknown control " + Quoted(Trim(name)) + Suggestion(name, shown) +
           "; expected one of: " + names;
  }
  // Parsed fully before anything is stored, so a bad value changes nothing.
  const std::string_view text = Trim(value);
  Value v;
  if (std::string e = ParseValue(*c, text, v); !e.empty()) return e;
  // Per cents of a point are taken of the size last given to PlacePointsOnLayer, so that call must
  // come before such a value is set.
  if (std::string e = Store(*c, v, text, layerWidth_, layerHeight_); !e.empty()) return e;
  if (parsed != nullptr) *parsed = v;
  return {};
}

std::string ControlRegistry::Set(Control& control, const Value& value, Value* taken) {
  const std::string shown = ValueSyntax(value);
  Value v = value;
  // A value of another kind, or not finite, reads as its text would: an entry or a state given
  // as a number is taken, anything else gets the message of the control's own syntax.
  if (!TakesKind(control.received.kind, value.kind) || !Finite(value))
    if (std::string e = ParseValue(control, shown, v); !e.empty()) return e;
  if (std::string e = Store(control, v, shown, layerWidth_, layerHeight_); !e.empty()) return e;
  // Reports the value after conversion: Choice(1) given to a checkbox comes back as
  // Checkbox(true). On an error it is left alone.
  if (taken != nullptr) *taken = v;
  return {};
}

// Judges the text without changing the control. A slider's limits, a popup's dividers and the
// range of a point are left to Store, so success here does not yet mean the value will be taken.
std::string ParseValue(const Control& control, std::string_view text, Value& out) {
  text = Trim(text);
  switch (control.received.kind) {
    case kv::KindPopup: return ParsePopup(control, text, out);
    case kv::KindPoint: return ParsePoint(control, text, out);
    case kv::KindCheckbox: return ParseCheckbox(control, text, out);
    case kv::KindFixedSlider: return ParseSlider(control, text, out);
    default: return ShownName(control) + " cannot be set (" + KindName(control.received.kind) + ")";
  }
}

namespace {

std::string ExactText(double v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";  // not for 1e+20, inf, nan
  return s;
}

}  // namespace

// Writes a value in the syntax of the text form, for example "50.0%" or "100.0,80.0". The typed
// Set parses this text when the kinds differ, and quotes it in its messages.
std::string ValueSyntax(const Value& v) {
  const auto number = [](double n, bool percent) { return ExactText(n) + (percent ? "%" : ""); };
  switch (v.kind) {
    case Value::Kind::Number: return number(v.x, v.percentX);
    case Value::Kind::Point: return number(v.x, v.percentX) + "," + number(v.y, v.percentY);
    case Value::Kind::Choice: return std::to_string(v.entry);
    case Value::Kind::Checkbox: return v.on ? "on" : "off";
  }
  return {};
}

// The record holds a point only as 16.16 pixels, so a per cent it was set with cannot be recovered
// from here.
Value CurrentValue(const Control& control) {
  const kv::ParamRecord& v = control.current;
  switch (control.received.kind) {
    case kv::KindPopup: return Value::Choice(v.u.popup.value);
    case kv::KindPoint: return Value::FixedPoint(v.u.point.x, v.u.point.y);
    case kv::KindFixedSlider: return Value::Fixed(v.u.slider.value);
    case kv::KindCheckbox: return Value::Checkbox(v.u.checkbox.value != 0);
    default: return Value::Number(0);
  }
}

// Rounds to the nearest raw unit, halves away from zero, and clamps at both ends instead of
// failing. The clamps must come before the cast, which is undefined out of range.
kv::Fixed16 ScaledFixed(kv::Fixed16 raw, double by) {
  const double v = std::round(static_cast<double>(raw) * by);
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<kv::Fixed16>(v);
}

kv::PointValue DefaultPointOnLayer(const Control& control, int32_t width, int32_t height) {
  // Starts from the current point so that only x and y change. The defaults are per cents in
  // 16.16: 50% is 3276800, and on a width of 200 it is doubled to 6553600, which is 100 pixels.
  kv::PointValue p = control.current.u.point;
  p.x = ScaledFixed(control.received.u.point.defaultX, width / 100.0);
  p.y = ScaledFixed(control.received.u.point.defaultY, height / 100.0);
  return p;
}

// Puts every point back at its default, including those the user has set, so it belongs before the
// calls to Set. The stored size is what Set later uses for per cents.
void ControlRegistry::PlacePointsOnLayer(int32_t width, int32_t height) {
  layerWidth_ = width;
  layerHeight_ = height;
  for (Control& c : controls_) {
    if (c.received.kind == kv::KindPoint) c.current.u.point = DefaultPointOnLayer(c, width, height);
  }
}

void ControlRegistry::UpdateUi(int32_t position, const kv::ParamRecord& record) {
  // Takes only the UI flags from the record; a value in it is ignored, so the user's setting
  // stays. `received` keeps the flags of the registration, and a position outside the list does
  // nothing.
  if (Control* c = At(position)) {
    c->current.uiFlags = record.uiFlags;
    c->greyed = (record.uiFlags & kv::UiFlagGreyed) != 0;
  }
}

std::string ControlRegistry::Describe() const {
  std::string out;
  char line[160];
  for (const Control& c : controls_) {
    const kv::ParamRecord& r = c.received;
    std::snprintf(line, sizeof line, "%2d  %-16s id %-3d %-9s flags %-3d %s\n", c.position,
                  ShownName(c).c_str(), r.id, KindName(r.kind).c_str(), r.flags,
                  c.greyed ? "greyed" : "enabled");
    out += line;
    const std::string indent = "      ";
    // True only when the label stands in for a blank name; the name as registered is then shown
    // too.
    if (ShownName(c) != c.name) {
      out += indent + "registered name " + Quoted(c.name) + ", label " + Quoted(c.label) + "\n";
    }
    const bool popup = r.kind == kv::KindPopup;
    // Popups go through PopupEntry instead of ValueText, to show the number next to the label and
    // to mark a number that has no entry.
    out += indent + "value " + (popup ? PopupEntry(c, c.current.u.popup.value) : ValueText(c)) +
           ", default " + (popup ? PopupEntry(c, r.u.popup.defaultChoice) : DefaultText(c));
    if (r.kind == kv::KindFixedSlider) {
      const kv::FixedSliderValue& s = r.u.slider;
      out += ", valid " + FixedText(s.validMin) + " to " + FixedText(s.validMax) + ", slider " +
             FixedText(s.sliderMin) + " to " + FixedText(s.sliderMax) + ", precision " +
             std::to_string(s.precision) + ", display flags " + std::to_string(s.displayFlags);
    }
    out += "\n";
    if (popup) {
      // One line per group between dividers, the dividers themselves as rules.
      bool first = true;
      // For "A|B|(-|C" this prints "choices 1 A, 2 B", a rule, then "4 C". The numbers shown are
      // the ones Set accepts, which is why the count skips over the divider.
      for (const std::vector<int32_t>& group : ChoiceGroups(c)) {
        if (!first) out += indent + "        ----\n";
        std::string line;
        for (int32_t n : group)
          line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + c.choices[n - 1];
        out += indent + (first ? "choices " : "        ") + line + "\n";
        first = false;
      }
    }
  }
  return out;
}

}  // namespace kvhost
