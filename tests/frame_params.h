// A parameter array as the host passes it to the frame commands, with control values set in
// the units the user sees. Shared by the render and layer-resize tests.
#pragma once

#include <cmath>
#include <cstdint>

#include "host/records.h"
#include "render/param_layout.h"

namespace testing_support {

inline kv::Fixed16 ToFixed(double value) { return static_cast<kv::Fixed16>(value * 65536.0); }

struct FrameParams {
  kv::ParamRecord records[vizorel::ParamCount]{};
  kv::ParamRecord* array[vizorel::ParamCount];

  // The defaults the controls register with, Resize Layer off, on an input of the given size.
  FrameParams(int32_t width, int32_t height) {
    for (int32_t i = 0; i < vizorel::ParamCount; ++i) array[i] = &records[i];
    records[kv::ParamInput].u.layer.width = width;
    records[kv::ParamInput].u.layer.height = height;
    records[kv::ParamInput].u.layer.rowBytes = 4 * width;
    Popup(vizorel::ParamShape) = 1;
    Center(50, 50);
    Slider(vizorel::ParamMagnification) = ToFixed(100);
    Popup(vizorel::ParamLink) = 1;
    Slider(vizorel::ParamSize) = ToFixed(100);
    Slider(vizorel::ParamFeather) = 0;
    Slider(vizorel::ParamOpacity) = ToFixed(100);
    Popup(vizorel::ParamScaling) = 1;
    Popup(vizorel::ParamBlendingMode) = 2;
    records[vizorel::ParamResizeLayer].u.checkbox.value = 0;
  }

  int32_t& Popup(int32_t position) { return records[position].u.popup.value; }
  kv::Fixed16& Slider(int32_t position) { return records[position].u.slider.value; }
  void Center(double x, double y) {
    records[vizorel::ParamCenter].u.point.x = ToFixed(x);
    records[vizorel::ParamCenter].u.point.y = ToFixed(y);
  }
  void ResizeLayer(bool on) { records[vizorel::ParamResizeLayer].u.checkbox.value = on ? 1 : 0; }
  kv::ImageBuffer& Input() { return records[kv::ParamInput].u.layer; }
};

}  // namespace testing_support
