// DefineParams: registers the rows of the control table with the host, in the order that fixes
// their positions (what each control is, is schema/control_table.h's). Never reads a value back,
// and keeps nothing after it returns. Texts come from the string table, reached through the
// GlobalBlock.
#include "controls/param_set.h"

#include <cstring>

#include "controls/effect_strings.h"
#include "host/services.h"
#include "schema/control_table.h"

namespace vizorel {
namespace {

using kv::Fixed16;
using kv::ParamRecord;

constexpr Fixed16 ToFixed(int32_t whole) { return whole * 65536; }

constexpr int32_t NameLimit = sizeof(ParamRecord::name) - 1;  // bytes before the terminator

// One record serves every control: fields a control does not write keep what the one before it
// left there, up to the next row that zeroes it. That carry-over is what the host has always been
// given, so it is kept on purpose.
struct Registrar {
  kv::HostInput* in;
  ParamRecord record;

  void Clear() noexcept { std::memset(&record, 0, sizeof record); }

  // A translation may be longer than the field; the cut is made here, on a character boundary,
  // so the field is never overrun even by a host whose CopyText does not bound the copy.
  void Name(int32_t index) noexcept {
    const char* text = EffectString(in, index);
    if (text == nullptr) text = "";
    const size_t length = ::strnlen(text, NameLimit + 1);
    if (length <= static_cast<size_t>(NameLimit)) {
      in->utilities->copyText(record.name, text);
      return;
    }
    size_t cut = NameLimit;
    // Back off over UTF-8 continuation bytes (10xxxxxx) so no character is split.
    auto continues = [&](size_t at) {
      return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
    char fitted[sizeof(ParamRecord::name)];
    std::memcpy(fitted, text, cut);
    fitted[cut] = '\0';
    in->utilities->copyText(record.name, fitted);
  }

  void Popup(const PopupRow& row) noexcept {
    record.u.popup.value = row.defaultChoice;
    record.u.popup.choiceCount = row.count;
    record.u.popup.defaultChoice = row.defaultChoice;
    record.u.popup.choices = EffectString(in, row.choices);
  }

  void Point(const PointRow& row) noexcept {
    record.u.point.x = ToFixed(row.defaultX);
    record.u.point.y = ToFixed(row.defaultY);
    record.u.point.flag = row.flag;
    record.u.point.defaultX = ToFixed(row.defaultX);
    record.u.point.defaultY = ToFixed(row.defaultY);
  }

  // Only the first byte of each text is written: the rest of it keeps what was there.
  void Slider(const SliderRow& row) noexcept {
    kv::FixedSliderValue& s = record.u.slider;
    s.value = ToFixed(row.defaultValue);
    s.text60To91[0] = '\0';
    s.text92To123[0] = '\0';
    s.validMin = ToFixed(row.validMin);
    s.validMax = ToFixed(row.validMax);
    s.sliderMin = ToFixed(row.sliderMin);
    s.sliderMax = ToFixed(row.sliderMax);
    s.defaultValue = ToFixed(row.defaultValue);
    s.precision = row.precision;
    s.displayFlags = row.displayFlags;
  }

  void Checkbox(const CheckboxRow& row) noexcept {
    record.u.checkbox.value = row.defaultValue;
    record.u.checkbox.defaultValue = row.defaultValue;
    record.u.checkbox.label = EffectString(in, row.label);
  }

  // The name is fetched and copied before the choices or the label are fetched.
  int32_t Register(const ControlRow& row) noexcept {
    if (row.zeroesRecord) Clear();
    record.id = row.id;
    record.kind = row.kind;
    record.flags = row.flags;
    Name(row.name);
    switch (row.kind) {
      case kv::KindPopup: Popup(row.popup); break;
      case kv::KindPoint: Point(row.point); break;
      case kv::KindFixedSlider: Slider(row.slider); break;
      case kv::KindCheckbox: Checkbox(row.checkbox); break;
    }
    return in->addParam(in->effectRef, -1, &record);
  }
};

}  // namespace

int32_t DefineParams(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord**,
                     kv::ImageBuffer*) noexcept {
  if (!HasStringTable(in)) return kv::ErrNone;
  Registrar r{in, {}};
  for (const ControlRow& row : ControlTable) {
    if (int32_t e = r.Register(row)) return e;
  }
  out->paramCount = ParamCount;
  return kv::ErrNone;
}

}  // namespace vizorel
