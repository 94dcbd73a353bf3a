// Turns one frame's control values into the lens record the kernels read: geometry in pixels of
// the image being rendered, the resampling choice and the way back to the host.
// Reads the parameter array and HostInput only; writes nothing but the caller's record.
#include "render/lens_builder.h"

#include <cstring>

#include "schema/control_table.h"

namespace vizorel {

static_assert(ScalingStandard == ScalingModeStandard && ScalingSoft == ScalingModeSoft &&
              ScalingScatter == ScalingModeScatter);

namespace {

constexpr double F = kv::Fixed16ToDoubleFactor;
constexpr double P = 0.01;

double RatioOf(int32_t numerator, uint32_t denominator) noexcept {
  // A zero denominator would make every length non-finite; full resolution is the only
  // answer that still draws what the user set up.
  if (denominator == 0) return 1.0;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

double DownsampleRatioX(const kv::HostInput& in) noexcept {
  return RatioOf(in.downsampleXNum, in.downsampleXDen);
}

double DownsampleRatioY(const kv::HostInput& in) noexcept {
  return RatioOf(in.downsampleYNum, in.downsampleYDen);
}

void BuildLensRecord(const kv::HostInput& in, kv::ParamRecord* const* params,
                     LensRecord* lens) noexcept {
  const int32_t link = params[ParamLink]->u.popup.value;
  const int32_t scaling = params[ParamScaling]->u.popup.value;

  const double mRaw = static_cast<double>(params[ParamMagnification]->u.slider.value) * F * P;
  const double m = mRaw < 1.0 ? 1.0 : mRaw;

  // Only the horizontal ratio enters: it scales lengths in both directions.
  const double r = DownsampleRatioX(in);

  double s = static_cast<double>(params[ParamSize]->u.slider.value) * F * r;
  if (link > LinkNone) s = s * m;

  double w = static_cast<double>(params[ParamFeather]->u.slider.value) * F * 2.0 * r;
  if (link == LinkSizeAndFeather) w = w * m;
  w = w + 1.5;  // never scaled: keeps the edge soft at any size and resolution

  // The centre arrives at the rendered resolution already, so no ratio applies to it.
  lens->sourceCenterX = static_cast<double>(params[ParamCenter]->u.point.x) * F - 0.5;
  lens->sourceCenterY = static_cast<double>(params[ParamCenter]->u.point.y) * F - 0.5;
  lens->centerX = static_cast<double>(in.outputOriginX) + lens->sourceCenterX;
  lens->centerY = static_cast<double>(in.outputOriginY) + lens->sourceCenterY;

  lens->opacity = static_cast<double>(params[ParamOpacity]->u.slider.value) * F * P;

  lens->inverseMagnification = 1.0 / m;
  lens->featherWidth = w;
  lens->inverseFeatherWidth = 1.0 / w;

  lens->innerRadius = s - w * 0.5;
  lens->innerRadiusSquared = lens->innerRadius * lens->innerRadius;
  if (lens->innerRadius < 0.0) lens->innerRadiusSquared = -lens->innerRadiusSquared;

  lens->outerRadius = w * 0.5 + s;
  lens->outerRadiusSquared = lens->outerRadius * lens->outerRadius;

  // From the factor before its lower limit, so a magnification below 100 % gives a negative one.
  double a = mRaw - 1.0;
  if (!(a < 0.5)) a = 0.5;
  lens->scatterX = a;
  lens->scatterY = a;

  if (scaling == ScalingSoft && m < 1.5) {
    lens->scalingMode = m > 1.0 ? ScalingModeSoftMix : ScalingModeStandard;
    lens->softMix = (m - 1.0) * 2.0;
  } else {
    lens->scalingMode = scaling;  // the popup's value is the mode, whatever it holds
    lens->softMix = 0.0;
  }

  lens->effectRef = in.effectRef;
  std::memset(&lens->sampling, 0, sizeof lens->sampling);
  lens->sampling.source = &params[kv::ParamInput]->u.layer;
  lens->host = &in;
}

}  // namespace vizorel
