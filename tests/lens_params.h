// A parameter array as the host passes it at render time, filled with control values in the
// controls' own units, for tests that build a lens record.
#pragma once

#include <array>
#include <cstring>

#include "host/records.h"

struct LensParams {
  std::array<kv::ParamRecord, kv::ParamCount> records{};
  std::array<kv::ParamRecord*, kv::ParamCount> pointers{};

  LensParams() {
    for (int32_t i = 0; i < kv::ParamCount; ++i) pointers[i] = &records[i];
    Popup(kv::ParamShape, 1);
    Center(0.0, 0.0);
    Slider(kv::ParamMagnification, 100.0);
    Popup(kv::ParamLink, 1);
    Slider(kv::ParamSize, 100.0);
    Slider(kv::ParamFeather, 0.0);
    Slider(kv::ParamOpacity, 100.0);
    Popup(kv::ParamScaling, 1);
    Popup(kv::ParamBlendingMode, 2);
  }
  static kv::Fixed16 Raw(double v) { return static_cast<kv::Fixed16>(v * 65536.0); }
  void Slider(int32_t index, double value) { records[index].u.slider.value = Raw(value); }
  void SliderRaw(int32_t index, kv::Fixed16 raw) { records[index].u.slider.value = raw; }
  void Popup(int32_t index, int32_t value) { records[index].u.popup.value = value; }
  void Center(double x, double y) {
    records[kv::ParamCenter].u.point.x = Raw(x);
    records[kv::ParamCenter].u.point.y = Raw(y);
  }
  void Layer(const kv::ImageBuffer& image) { records[kv::ParamInput].u.layer = image; }
  kv::ParamRecord* const* Array() const { return pointers.data(); }
};
