// A parameter array as the host passes it to the frame commands, with control values set in
// the controls' own units (pixels, per cent): the registered defaults, the Center at (0, 0),
// Resize Layer off. Shared by the tests of the lens record, the kernels, the render driver and
// the layer resize.
#pragma once

#include <array>
#include <cstdint>

#include "host/records.h"
#include "schema/control_table.h"

// A value in the controls' units as the host stores it: times 65536, truncated toward zero.
inline kv::Fixed16 ToFixed(double value) { return static_cast<kv::Fixed16>(value * 65536.0); }

struct ParamArray {
  std::array<kv::ParamRecord, vizorel::ParamCount> records{};
  std::array<kv::ParamRecord*, vizorel::ParamCount> pointers{};

  ParamArray() {
    for (int32_t i = 0; i < vizorel::ParamCount; ++i) pointers[i] = &records[i];
    Popup(vizorel::ParamShape, 1);
    Slider(vizorel::ParamMagnification, 100.0);
    Popup(vizorel::ParamLink, 1);
    Slider(vizorel::ParamSize, 100.0);
    Slider(vizorel::ParamFeather, 0.0);
    Slider(vizorel::ParamOpacity, 100.0);
    Popup(vizorel::ParamScaling, 1);
    Popup(vizorel::ParamBlendingMode, 2);
  }
  ParamArray(const ParamArray&) = delete;
  ParamArray& operator=(const ParamArray&) = delete;

  void Slider(int32_t index, double value) { SliderRaw(index, ToFixed(value)); }
  void SliderRaw(int32_t index, kv::Fixed16 raw) { records[index].u.slider.value = raw; }
  void Popup(int32_t index, int32_t value) { records[index].u.popup.value = value; }
  void Center(double x, double y) {
    records[vizorel::ParamCenter].u.point.x = ToFixed(x);
    records[vizorel::ParamCenter].u.point.y = ToFixed(y);
  }
  void ResizeLayer(bool on) { records[vizorel::ParamResizeLayer].u.checkbox.value = on ? 1 : 0; }

  // The input layer: a whole image, or only the size of one (no pixels).
  void Layer(const kv::ImageBuffer& image) { records[kv::ParamInput].u.layer = image; }
  void LayerSize(int32_t width, int32_t height) {
    Input().width = width;
    Input().height = height;
    Input().rowBytes = 4 * width;
  }
  kv::ImageBuffer& Input() { return records[kv::ParamInput].u.layer; }

  kv::ParamRecord** Array() { return pointers.data(); }
  kv::ParamRecord* const* Array() const { return pointers.data(); }
};
