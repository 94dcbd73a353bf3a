// The plug-ins whose renders kvhost knows to depend on the visit order, and the order names.
#include "kvhost/core/pixel_order.h"

namespace kvhost {

bool SettingHolds(const kv::ParamRecord& r, const ControlSetting& s) {
  switch (r.kind) {
    case kv::KindPopup: return r.u.popup.value == s.value;
    case kv::KindCheckbox: return r.u.checkbox.value == s.value;
    case kv::KindFixedSlider: return r.u.slider.value == s.value * 65536;
    case kv::KindPoint: return r.u.point.x == s.value * 65536 && r.u.point.y == s.y * 65536;
    default: return false;
  }
}

const std::vector<ControlSetting>& OrderDependentSettings(std::string_view matchName) {
  // Vizorel's Scatter draws two numbers a lens pixel from one generator for the whole process.
  static const std::vector<ControlSetting> vizorel = {{"Scaling", 3}};
  static const std::vector<ControlSetting> none;
  return matchName == "QORT Vizorel" ? vizorel : none;
}

std::optional<PixelOrder> ParsePixelOrder(std::string_view text) {
  for (PixelOrder o : {PixelOrder::Auto, PixelOrder::Raster, PixelOrder::Any})
    if (text == PixelOrderName(o)) return o;
  return std::nullopt;
}

const char* PixelOrderName(PixelOrder order) {
  switch (order) {
    case PixelOrder::Auto: return "auto";
    case PixelOrder::Raster: return "raster";
    case PixelOrder::Any: return "any";
  }
  return "auto";
}

}  // namespace kvhost
