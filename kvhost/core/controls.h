// The host's registry of the effect's controls: each record as the host received it from
// AddParam (texts resolved), its current value, and its UI state as the effect last set it.
// Parses user values ("Center=100,80", "Link=Size To Magnification") against it, in the one
// value syntax every front-end takes (--set, presets, the preview's fields, the frei0r filter):
// names and choices in any case with spaces and punctuation optional ("blending-mode=softlight"),
// a "%" after a number shown in per cent ("Magnification=300%"), a point's coordinates in pixels
// or in per cent of the layer ("Center=50%,50%"), and the nearest name or choice suggested when
// one is unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/records.h"

namespace kvhost {

// A control's value as a front-end sets it, in the control's own units: a number (a slider), a
// point in layer pixels or with either coordinate in per cent of the layer, a popup's 1-based
// entry, a checkbox's state. Text a person typed becomes one through ParseValue, once; the
// registry turns it into 16.16 when it is set (ControlRegistry::Set), nowhere else.
struct Value {
  enum class Kind : uint8_t { Number, Point, Choice, Checkbox };
  Kind kind = Kind::Number;
  double x = 0;           // Number: the number; Point: X
  double y = 0;           // Point: Y
  bool percentX = false;  // Number: written with "%"; Point: X is per cent of the layer's width
  bool percentY = false;  // Point: Y is per cent of the layer's height
  int32_t entry = 0;      // Choice: 1-based, dividers counted
  bool on = false;        // Checkbox

  static Value Number(double v) { return Value{Kind::Number, v}; }
  static Value Point(double x, double y) { return Value{Kind::Point, x, y}; }
  static Value Choice(int32_t entry) { return Value{Kind::Choice, 0, 0, false, false, entry}; }
  static Value Checkbox(bool on) { return Value{Kind::Checkbox, 0, 0, false, false, 0, on}; }
  // A number or point exactly on the 16.16 grid: what Set stores is `raw` again.
  static Value Fixed(kv::Fixed16 raw) { return Number(raw * kv::Fixed16ToDoubleFactor); }
  static Value FixedPoint(kv::Fixed16 x, kv::Fixed16 y) {
    return Point(x * kv::Fixed16ToDoubleFactor, y * kv::Fixed16ToDoubleFactor);
  }
  bool operator==(const Value&) const = default;
};

struct Control {
  int32_t position = 0;              // 1-based position in the parameter array
  kv::ParamRecord received{};        // the record exactly as AddParam handed it over
  kv::ParamRecord current{};         // what the effect is given with every command
  std::string name;                  // received.name
  std::vector<std::string> choices;  // popups: every entry, dividers ("(-") included
  std::string label;                 // checkbox: the text beside the box
  bool greyed = false;               // UI state taken over through UpdateControlUI
};

// ---- how a person reads a control: kvhost info, render's help, the preview and the command
// lines they print all spell controls through these.
// A popup entry that only divides the menu ("(-"); it counts in the entry numbers.
bool IsDivider(std::string_view choice);
// The name a person reads: a checkbox registered with a blank name shows its label instead.
std::string ShownName(const Control& control);
// "popup", "point", "slider", "checkbox", else "kind N".
std::string KindName(int32_t kind);
// The shortest decimal text that --set turns back into exactly this Fixed16.
std::string FixedText(kv::Fixed16 raw);
// The control's current value as --set spells it: a popup's choice (its entry number when there
// is none such), a number, "x,y", "on" or "off"; "-" for a kind that cannot be set.
std::string ValueText(const Control& control);
// Its registered default likewise; a point's default is per cent of the layer.
std::string DefaultText(const Control& control);
// A typed value as the value syntax spells it, exactly: a number as the shortest text that reads
// back as the same double, a whole one with ".0" ("150.0", "0.1", "1e-05"); a point "x,y", each
// with its "%"; a choice by its entry number; "on" or "off". A value given to a control of
// another kind is read as this text.
std::string ValueSyntax(const Value& value);
// The control's current value, typed (a point in 16.16 layer pixels); a Number 0 for a kind that
// cannot be set.
Value CurrentValue(const Control& control);
// A popup's choices between dividers, in menu order: each group its entries' 1-based numbers.
std::vector<std::vector<int32_t>> ChoiceGroups(const Control& control);

// ---- the value syntax
// What two spellings of a name or a choice share: their ASCII letters in lower case and their
// digits (other bytes kept as they are); "Soft-Light", "soft light" and "SoftLight" agree.
std::string SpellingKey(std::string_view text);
// The unit a slider's number is shown in: "%", "px" or "" (the registration carries none; these
// are the ones the effect's controls are documented in, and a slider marked for percent display
// is a percentage).
std::string_view ControlUnit(const Control& control);
// A number as a person writes it ("150", "+1.5", "1e2"), optionally followed by "%" ("300%",
// "50 %"); `percent` tells which. False for anything else, infinities and NaN included.
bool ReadNumber(std::string_view text, double& value, bool& percent);
// "X,Y", split at the first comma, each side a ReadNumber ("100,80", "50%,50%"): a point, each
// axis with its own per cent. False for anything else.
bool ReadPoint(std::string_view text, Value& point);
// The one of `candidates` that `text` most likely meant (a slip of a letter or two, or the start
// of a longer word), or empty when none is near.
std::string NearestSpelling(std::string_view text, const std::vector<std::string>& candidates);
// `text` in the value syntax for this control: a choice's name or entry number, a number (its
// "%" only where the control is shown in per cent), X,Y, on or off. Ranges are judged when the
// value is set. Empty on success, else one line saying what was expected.
std::string ParseValue(const Control& control, std::string_view text, Value& out);
// The 1-based entry of a popup that `text` names by its label in any spelling; 0 for none.
int32_t FindChoice(const Control& control, std::string_view text);
// The entries that are not dividers, in menu order.
std::vector<std::string> ChoiceLabels(const Control& control);

// raw * by, rounded to the nearest 1/65536 and saturated to the 16.16 range.
kv::Fixed16 ScaledFixed(kv::Fixed16 raw, double by);
// A point control's default position on a layer of that size, in 16.16 layer pixels.
kv::PointValue DefaultPointOnLayer(const Control& control, int32_t width, int32_t height);

class ControlRegistry {
 public:
  void Clear();
  // Called from AddParam: copies the record and resolves its texts. Returns 0.
  int32_t Add(const kv::ParamRecord& received);
  const std::vector<Control>& Controls() const { return controls_; }
  Control* Find(std::string_view name);  // case-insensitive; checkbox also by its label
  const Control* Find(std::string_view name) const;
  Control* At(int32_t position);  // null when there is none

  // Sets a value from user text. Returns an empty string on success, else one line saying
  // what was expected (the valid range, the choices, the syntax).
  // `parsed`, when given, receives the typed value the text stands for.
  std::string Set(std::string_view name, std::string_view value, Value* parsed = nullptr);
  // Sets a typed value: the one place a value becomes 16.16 (a number truncated toward zero,
  // a point's per cents taken of the layer). Checked as text is: the range, the entry; a value
  // of another kind is read as its text (ValueSyntax: a popup's entry given as a number, say).
  // Empty on success, else one line, and then nothing changes. `taken`, when given,
  // receives the value as the control took it.
  std::string Set(Control& control, const Value& value, Value* taken = nullptr);
  // Puts every point control at its default taken as per cent of a layer of that size, the way
  // a host places point defaults (the registered 50,50 is the middle). The layer is also what
  // a point given in per cent ("50%,50%") is taken of from then on.
  void PlacePointsOnLayer(int32_t width, int32_t height);
  // Called from the suite's UpdateControlUI.
  void UpdateUi(int32_t position, const kv::ParamRecord& record);

  // Human-readable listing of every control (kvhost info).
  std::string Describe() const;

 private:
  std::vector<Control> controls_;
  int32_t layerWidth_ = 0;  // the layer of the last PlacePointsOnLayer
  int32_t layerHeight_ = 0;
};

}  // namespace kvhost
