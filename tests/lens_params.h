// A parameter array as the host passes it at render time, filled with control values in the
// controls' own units, for tests that build a lens record.
#pragma once

#include <array>
#include <cstring>

#include "host/records.h"
#include "render/param_layout.h"

struct LensParams {
  std::array<kv::ParamRecord, vizorel::ParamCount> records{};
  std::array<kv::ParamRecord*, vizorel::ParamCount> pointers{};

  LensParams() {
    for (int32_t i = 0; i < vizorel::ParamCount; ++i) pointers[i] = &records[i];
    Popup(vizorel::ParamShape, 1);
    Center(0.0, 0.0);
    Slider(vizorel::ParamMagnification, 100.0);
    Popup(vizorel::ParamLink, 1);
    Slider(vizorel::ParamSize, 100.0);
    Slider(vizorel::ParamFeather, 0.0);
    Slider(vizorel::ParamOpacity, 100.0);
    Popup(vizorel::ParamScaling, 1);
    Popup(vizorel::ParamBlendingMode, 2);
  }
  static kv::Fixed16 Raw(double v) { return static_cast<kv::Fixed16>(v * 65536.0); }
  void Slider(int32_t index, double value) { records[index].u.slider.value = Raw(value); }
  void SliderRaw(int32_t index, kv::Fixed16 raw) { records[index].u.slider.value = raw; }
  void Popup(int32_t index, int32_t value) { records[index].u.popup.value = value; }
  void Center(double x, double y) {
    records[vizorel::ParamCenter].u.point.x = Raw(x);
    records[vizorel::ParamCenter].u.point.y = Raw(y);
  }
  void Layer(const kv::ImageBuffer& image) { records[kv::ParamInput].u.layer = image; }
  kv::ParamRecord* const* Array() const { return pointers.data(); }
};
