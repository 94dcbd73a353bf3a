// DefineParams: registers the ten controls with the host, in the order that fixes their positions.
// Owns the controls' kinds, ranges, defaults and flags (positions, ids and choice values are
// render/param_layout.h's); never reads a value back, and keeps nothing after it returns. Texts
// come from the string table, reached through the GlobalBlock.
#include "controls/param_set.h"

#include <cstring>

#include "controls/effect_strings.h"
#include "host/services.h"
#include "render/param_layout.h"

namespace vizorel {
namespace {

using kv::Fixed16;
using kv::ParamRecord;

constexpr Fixed16 ToFixed(int32_t whole) { return whole * 65536; }

constexpr int32_t NameLimit = sizeof(ParamRecord::name) - 1;  // bytes before the terminator

// One record serves every control: fields a control does not write keep what the one before it
// left there. That carry-over is what the host has always been given (Opacity's flags come from
// Feather), so it is kept on purpose.
struct Registrar {
  kv::HostInput* in;
  ParamRecord record;

  void Clear() noexcept { std::memset(&record, 0, sizeof record); }

  void Header(int32_t id, int32_t kind) noexcept {
    record.id = id;
    record.kind = kind;
  }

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

  void Popup(int32_t value, int16_t count, int16_t defaultChoice, int32_t choicesIndex) noexcept {
    record.u.popup.value = value;
    record.u.popup.choiceCount = count;
    record.u.popup.defaultChoice = defaultChoice;
    record.u.popup.choices = EffectString(in, choicesIndex);
  }

  void Slider(int32_t value, int32_t validMin, int32_t validMax, int32_t sliderMin,
              int32_t sliderMax, int32_t defaultValue, int16_t precision,
              int16_t displayFlags) noexcept {
    kv::FixedSliderValue& s = record.u.slider;
    s.value = ToFixed(value);
    s.text60To91[0] = '\0';
    s.text92To123[0] = '\0';
    s.validMin = ToFixed(validMin);
    s.validMax = ToFixed(validMax);
    s.sliderMin = ToFixed(sliderMin);
    s.sliderMax = ToFixed(sliderMax);
    s.defaultValue = ToFixed(defaultValue);
    s.precision = precision;
    s.displayFlags = displayFlags;
  }

  int32_t Add() noexcept { return in->addParam(in->effectRef, -1, &record); }
};

}  // namespace

int32_t DefineParams(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord**,
                     kv::ImageBuffer*) noexcept {
  if (!HasStringTable(in)) return kv::ErrNone;

  Registrar r{in, {}};
  r.Clear();

  r.Header(IdShape, kv::KindPopup);
  r.Name(StrShapeName);
  r.Popup(ShapeCircle, ShapeChoiceCount, ShapeCircle, StrShapeChoices);
  if (int32_t e = r.Add()) return e;

  r.Header(IdCenter, kv::KindPoint);
  r.Name(StrCenterName);
  r.record.u.point.x = ToFixed(50);
  r.record.u.point.y = ToFixed(50);
  r.record.u.point.flag = 0;
  r.record.u.point.defaultX = ToFixed(50);
  r.record.u.point.defaultY = ToFixed(50);
  if (int32_t e = r.Add()) return e;

  r.Header(IdMagnification, kv::KindFixedSlider);
  r.Name(StrMagnificationName);
  r.Slider(150, 100, 20000, 100, 600, 150, 1, 0);
  if (int32_t e = r.Add()) return e;

  r.Header(IdLink, kv::KindPopup);
  r.record.flags = 64;
  r.Name(StrLinkName);
  r.Popup(LinkNone, LinkChoiceCount, LinkNone, StrLinkChoices);
  if (int32_t e = r.Add()) return e;

  r.Clear();

  r.Header(IdSize, kv::KindFixedSlider);
  r.Name(StrSizeName);
  r.Slider(100, 1, 4000, 10, 600, 100, 1, 0);
  if (int32_t e = r.Add()) return e;

  r.Header(IdFeather, kv::KindFixedSlider);
  r.record.flags = 32;
  r.Name(StrFeatherName);
  r.Slider(0, 0, 1000, 0, 50, 0, 1, 0);
  if (int32_t e = r.Add()) return e;

  r.Header(IdOpacity, kv::KindFixedSlider);  // flags carried from Feather
  r.Name(StrOpacityName);
  r.Slider(100, 0, 100, 0, 100, 100, 1, 1);
  if (int32_t e = r.Add()) return e;

  r.Header(IdScaling, kv::KindPopup);
  r.record.flags = 0;
  r.Name(StrScalingName);
  r.Popup(ScalingStandard, ScalingChoiceCount, ScalingStandard, StrScalingChoices);
  if (int32_t e = r.Add()) return e;

  r.Header(IdBlendingMode, kv::KindPopup);  // flags carried from Scaling
  r.Name(StrBlendingModeName);
  r.Popup(BlendingNormal, BlendingChoiceCount, BlendingNormal, StrBlendingModeChoices);
  if (int32_t e = r.Add()) return e;

  r.Header(IdResizeLayer, kv::KindCheckbox);  // a blank name: the label is what the user reads
  r.Name(StrResizeLayerName);
  r.record.u.checkbox.value = 0;
  r.record.u.checkbox.defaultValue = 0;
  r.record.u.checkbox.label = EffectString(in, StrResizeLayerLabel);
  if (int32_t e = r.Add()) return e;

  out->paramCount = ParamCount;
  return kv::ErrNone;
}

}  // namespace vizorel
