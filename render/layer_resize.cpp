// CmdPrepareFrame: states the output layer's size and the input's origin inside it, fitting the
// layer to the lens when Resize Layer is on and Link is "None". Reads control values only; it
// writes nothing but the four size and origin fields of the host output.
#include "render/layer_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render/lens_builder.h"
#include "schema/control_table.h"

namespace vizorel {
namespace {

constexpr double Percent = 0.01;
constexpr kv::Fixed16 MagnificationUnity = 6553600;  // 100 %
constexpr kv::Fixed16 OpacityBarelyVisible = 12850;  // half of one 8-bit step
constexpr double MinLensSpan = 4.0;

// Edges must stay in a range whose negation is still an i32: the origin is the negated edge.
constexpr double EdgeLimit = 2147483647.0;

struct Span {
  double low;
  double high;
};

// One axis of steps 4 to 6: the lens span cut to the magnified image, widened to the minimum
// under "None".
Span LensExtent(double centre, double halfExtent, double layerSide, double m, bool lensAlone) {
  const double imageLow = (-centre - 2) * m + centre;
  const double imageHigh = (layerSide - centre + 1) * m + centre;
  const double lensLow = centre - halfExtent - 1;
  const double lensHigh = halfExtent + centre + 1;
  Span s{lensLow > imageLow ? lensLow : imageLow, imageHigh > lensHigh ? lensHigh : imageHigh};
  if (lensAlone && s.low > s.high - MinLensSpan) {
    const double mid = (s.high + s.low) * 0.5;
    s = Span{mid - MinLensSpan * 0.5, mid + MinLensSpan * 0.5};
  }
  return s;
}

int32_t RoundedEdge(double edge) noexcept {
  return static_cast<int32_t>(std::clamp(FloorToDouble(edge + 0.5), -EdgeLimit, EdgeLimit));
}

int32_t LimitedSide(int32_t low, int32_t high) noexcept {
  const int64_t side = static_cast<int64_t>(high) - low;
  return side > kv::MaxLayerSide ? kv::MaxLayerSide : static_cast<int32_t>(side);
}

}  // namespace

double FloorToDouble(double x) noexcept {
  if (std::isnan(x)) return 0.0;
  constexpr double Lowest = INT32_MIN;
  constexpr double Highest = INT32_MAX;
  if (x <= Lowest) return Lowest;
  if (x >= Highest) return Highest;
  const int32_t t = static_cast<int32_t>(x);
  return (x < 0 && x != t) ? t - 1.0 : t;
}

int32_t PrepareFrame(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord** params,
                     kv::ImageBuffer*) noexcept {
  const kv::ImageBuffer& input = params[kv::ParamInput]->u.layer;
  out->width = input.width;
  out->height = input.height;
  out->originX = 0;
  out->originY = 0;

  const kv::Fixed16 magnificationRaw = params[ParamMagnification]->u.slider.value;
  const int32_t blending = params[ParamBlendingMode]->u.popup.value;
  const kv::Fixed16 sizeRaw = params[ParamSize]->u.slider.value;
  if (params[ParamResizeLayer]->u.checkbox.value == 0) return kv::ErrNone;
  if (magnificationRaw == MagnificationUnity && blending > BlendingNone) return kv::ErrNone;
  if (sizeRaw == 0) return kv::ErrNone;
  if (params[ParamOpacity]->u.slider.value <= OpacityBarelyVisible) return kv::ErrNone;
  if (params[ParamLink]->u.popup.value > LinkNone) return kv::ErrNone;

  constexpr double F = kv::Fixed16ToDoubleFactor;
  const double cx = params[ParamCenter]->u.point.x * F;
  const double cy = params[ParamCenter]->u.point.y * F;
  const double m = magnificationRaw * F * Percent;
  const double W = input.width;
  const double H = input.height;
  const double featherRaw = params[ParamFeather]->u.slider.value;
  const double ratioX = DownsampleRatioX(*in);
  const double ratioY = DownsampleRatioY(*in);
  const double rx = (featherRaw * F * 2 * ratioX + 1.5) * 0.5 + ratioX * sizeRaw * F;
  const double ry = (featherRaw * F * 2 * ratioY + 1.5) * 0.5 + ratioY * sizeRaw * F;

  const bool lensAlone = blending <= BlendingNone;
  Span x = LensExtent(cx, rx, W, m, lensAlone);
  Span y = LensExtent(cy, ry, H, m, lensAlone);
  if (!lensAlone) {
    x = Span{0 > x.low ? x.low : 0, x.high > W ? x.high : W};
    y = Span{0 > y.low ? y.low : 0, y.high > H ? y.high : H};
    if (x.low >= 0 && y.low >= 0 && W >= x.high && H >= y.high) return kv::ErrNone;
  }
  // An extent that is not finite has nothing to fit; the defaults stay.
  if (!std::isfinite(x.low) || !std::isfinite(x.high) || !std::isfinite(y.low) ||
      !std::isfinite(y.high)) {
    return kv::ErrNone;
  }

  const int32_t L = RoundedEdge(x.low);
  const int32_t T = RoundedEdge(y.low);
  const int32_t R = RoundedEdge(x.high);
  const int32_t B = RoundedEdge(y.high);
  // Edges beyond the i32 range saturate; when both edges of an axis do, the extent has no size
  // a host could allocate, so the defaults stay.
  if (R <= L || B <= T) return kv::ErrNone;
  out->width = LimitedSide(L, R);
  out->height = LimitedSide(T, B);
  out->originX = -L;
  out->originY = -T;
  return kv::ErrNone;
}

}  // namespace vizorel
